#include "res/Icons.h"

#include <QHash>

namespace {
const QHash<int, QString> &table()
{
    static const QHash<int, QString> t = {
        {128, QStringLiteral(":/icons/app.svg")},
    };
    return t;
}
} // namespace

namespace Icons {

QString path(int resourceId)
{
    return table().value(resourceId);
}

QIcon icon(int resourceId)
{
    const QString p = path(resourceId);
    return p.isEmpty() ? QIcon() : QIcon(p);
}

QPixmap bitmap(int resourceId)
{
    const QString p = path(resourceId);
    return p.isEmpty() ? QPixmap() : QPixmap(p);
}

} // namespace Icons
