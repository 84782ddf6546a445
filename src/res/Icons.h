#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>

// The program's icons and bitmaps by their resource numbers (128 the program icon,
// 135 the banner, ...). The table in Icons.cpp maps each number to a file in res/icons.
namespace Icons {
QIcon icon(int resourceId);
QPixmap bitmap(int resourceId);
// The file behind a resource number (for an icon its largest image), or an empty text for
// an unknown number.
QString path(int resourceId);
// The file drawn for one size of an icon (16, 24, 32, 48; the program icon also 64 and
// 128), or an empty text when there is none.
QString path(int resourceId, int size);

// Every resource number in the table, in ascending order.
QList<int> ids();
// True for the bitmaps (the banner), false for icons.
bool isBitmap(int resourceId);

// The icon of the query button "查询": not one of the old resource numbers, so it
// has a number of its own after them.
constexpr int kQueryIcon = 177;
} // namespace Icons
