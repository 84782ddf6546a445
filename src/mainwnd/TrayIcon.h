#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;
class QWidget;

// The program's icon in the notification area. It tells its owner about mouse clicks on
// it; destroying it removes the icon.
class CTrayIcon : public QObject {
    Q_OBJECT
public:
    enum MouseMessage { LeftButtonUp, RightButtonUp, DoubleClick, Other };

    explicit CTrayIcon(QObject *parent = nullptr);
    ~CTrayIcon() override;

    // Shows the icon with its tooltip. menuId, the last two arguments and the owner are
    // kept for the owner's use. Returns false when the desktop has no notification area.
    bool Create(const QString &tooltip, QWidget *owner, int iconId, int menuId, int id = -1,
                bool hidden = false);
    void RemoveIcon();
    // A balloon message at the icon (nothing without an icon).
    void ShowBalloon(const QString &title, const QString &text, bool warning);
    bool IsCreated() const { return m_icon != nullptr; }
    QString GetTooltipText() const { return m_tooltip; }

signals:
    // The notification of the owner: which mouse message arrived on the icon.
    void notify(CTrayIcon::MouseMessage message);

private:
    QSystemTrayIcon *m_icon = nullptr;
    QString m_tooltip;
};
