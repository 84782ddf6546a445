/*
 * Wraps one Qt tray icon per object. Create replaces any earlier icon, and the destructor goes
 * through RemoveIcon, so at most one icon exists at a time. Each activation of the icon is passed
 * on as a notify signal carrying one MouseMessage value.
 */
#include "mainwnd/TrayIcon.h"

#include "res/Icons.h"

#include <QSystemTrayIcon>

CTrayIcon::CTrayIcon(QObject *parent) : QObject(parent) {}

CTrayIcon::~CTrayIcon() {
    RemoveIcon();
}

// The tooltip is stored before the availability check, so GetTooltipText returns it even when
// Create returns false. The owner, menuId and id arguments are not used here.
bool CTrayIcon::Create(const QString &tooltip, QWidget *, int iconId, int, int, bool hidden) {
    RemoveIcon();
    m_tooltip = tooltip;
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_icon = new QSystemTrayIcon(Icons::icon(iconId), this);
    m_icon->setToolTip(tooltip);
    // Trigger becomes LeftButtonUp, Context becomes RightButtonUp and DoubleClick stays
    // DoubleClick. Any other reason, such as a middle click, arrives as Other.
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                case QSystemTrayIcon::Trigger:
                    emit notify(LeftButtonUp);
                    break;
                case QSystemTrayIcon::Context:
                    emit notify(RightButtonUp);
                    break;
                case QSystemTrayIcon::DoubleClick:
                    emit notify(DoubleClick);
                    break;
                default:
                    emit notify(Other);
                }
            });
    // A hidden icon still exists, so IsCreated is true, but it stays invisible until something
    // calls show on it.
    if (!hidden)
        m_icon->show();
    return true;
}

void CTrayIcon::RemoveIcon() {
    if (m_icon) {
        m_icon->hide();
        delete m_icon;
        m_icon = nullptr;
    }
}

void CTrayIcon::ShowBalloon(const QString &title, const QString &text, bool warning) {
    if (m_icon)
        m_icon->showMessage(title, text,
                            warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
}
