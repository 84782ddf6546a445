#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Picture files of the chart.
namespace ChartOutput {

// The two headers (14 + 40 bytes) of a 24-bit Windows bitmap file of w x h pixels:
// no colour table, pixel rows from offset 54, bottom row first, each row padded to a
// multiple of 4 bytes.
QByteArray bmpHeaders(int w, int h);
// Bytes of one pixel row in that file.
int bmpRowBytes(int w);

// Writes image as such a file into the open descriptor fd; false when a write fails.
bool writeBmp(int fd, const QImage &image);

// The message for a picture too wide to be made, for saving or printing.
QString tooWideText(int width, bool printing);

} // namespace ChartOutput
