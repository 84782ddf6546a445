#pragma once

#include <QIcon>
#include <QPixmap>

// The program's icons and bitmaps by their resource numbers (128 the program icon,
// 135 the banner, ...). The table in Icons.cpp maps each number to a file in res/.
namespace Icons {
QIcon icon(int resourceId);
QPixmap bitmap(int resourceId);
// The file behind a resource number, or an empty text for an unknown number.
QString path(int resourceId);
} // namespace Icons
