#pragma once

#include <QColor>
#include <QtGlobal>

// Colours travel through the program as 32-bit values with red in the low byte
// (0x00BBGGRR): 0xFF9966 is red 0x66, green 0x99, blue 0xFF.
using COLORREF = quint32;

inline QColor ColorFromRef(COLORREF c) {
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

inline COLORREF RefFromColor(const QColor &c) {
    return COLORREF(c.red()) | (COLORREF(c.green()) << 8) | (COLORREF(c.blue()) << 16);
}
