#pragma once

#include "controls/ColorRef.h"

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QString>

#include <vector>

// One item of a CPopupMenu: a command with text and icon, a separator, or the side bar.
// Create with new and hand to the menu; from then on the menu owns the record and
// deletes it (and so its icon) when the menu is cleared or destroyed.
class CPopupMenuItem {
public:
    static constexpr quint32 kMagic = 0x0505A0A0;

    CPopupMenuItem() = default;
    // A command item: command id (sent when chosen), text (& marks a mnemonic), icon and
    // icon edge in pixels (32 for every item of the program).
    CPopupMenuItem(int command, const QString &text, const QIcon &icon = QIcon(), int size = 32)
        : command(command), text(text), icon(icon), size(size) {}
    virtual ~CPopupMenuItem() = default;

    quint32 magic = kMagic; // marks a record of this kind
    int command = 0;        // 0 for separators and the side bar
    bool separator = false;
    bool sideBar = false;
    QString text;
    QIcon icon;    // owned by the record
    int size = 32; // icon edge, or the side bar's width
};

// The popup menu behind every context menu and the tray menu. Items are drawn by the
// menu itself: the icon in a square at the left, the text beside it; the selected item
// gets a flat bar in the selected background colour, except its icon square which keeps
// the menu colour inside a thin raised frame; separators are etched lines; the tray menu
// adds a side bar, a vertical gradient (blue at the bottom to black at the top) that
// carries the product name upward in white.
//
// Sizes: an item is as high as the larger of its bold text height and size + 4 (so an
// item with a 32-pixel icon is 36 high), and as wide as the text plus 2 x size + 12;
// a separator is half a check-mark cell (CheckMarkHeight() / 2) high.
//
// Typical use:
//     CPopupMenu menu(this);
//     menu.SetSelectedBackground(0xFF9966);
//     menu.AppendODMenu(new CPopupMenuItem(ID_EXPORT, "导出到Excel",
//     Icons::icon(Icons::kExportIcon), 32)); menu.AppendSeparator();
//     ...
//     int id = menu.TrackPopupMenu(globalPos, this); // 0 when nothing was chosen
class CPopupMenu : public QMenu {
    Q_OBJECT
public:
    explicit CPopupMenu(QWidget *parent = nullptr);
    ~CPopupMenu() override; // runs Clear()

    // Colours as 0x00BBGGRR. Defaults: background and text of the menu palette, selected
    // background the highlight colour, selected text the highlighted-text colour.
    void SetSelectedBackground(COLORREF color);
    void SetBackground(COLORREF color);
    void SetTextColor(COLORREF color);
    void SetSelectedTextColor(COLORREF color);
    COLORREF GetSelectedBackground() const;
    COLORREF GetBackground() const;

    // Adds the side bar (its size is the bar's width, 24 in the tray menu; its text the
    // words drawn upward). Add it before the other items; it runs the full height of the
    // menu left of them. The menu takes ownership of the record.
    void AddSideBar(CPopupMenuItem *item);
    // Appends a command item; the menu takes ownership of the record. Returns the
    // item's action (its data() holds the command id).
    QAction *AppendODMenu(CPopupMenuItem *item);
    // Convenience: builds the record itself.
    QAction *AppendODMenu(const QString &text, int command, const QIcon &icon = QIcon(),
                          int iconSize = 32);
    // Appends an etched separator.
    QAction *AppendSeparator();
    // Removes every item and deletes their records (side bar included).
    void Clear();

    // Shows the menu with its top-left corner at globalPos (moved to stay on screen) and
    // waits until it closes. Returns the chosen command id, 0 when nothing was chosen,
    // and emits commandChosen for a chosen item. owner (may be null) is raised and
    // activated first, so the menu closes properly when the user clicks elsewhere.
    int TrackPopupMenu(const QPoint &globalPos, QWidget *owner = nullptr);
    // The same at the mouse cursor.
    int TrackPopupMenu(QWidget *owner = nullptr);

    // The record behind an action of this menu, or nullptr.
    const CPopupMenuItem *GetItem(const QAction *action) const;
    const CPopupMenuItem *GetSideBar() const { return m_sideBar; }
    // The measured size of an item (side bar: its width and height 0).
    QSize MeasureItem(const CPopupMenuItem &item) const;
    // Height of a check-mark cell; separators are half of it.
    static int CheckMarkHeight();
    // The font the items are drawn with (a copy of the menu font).
    QFont MenuFont() const { return m_font; }

    // Width of the frame round the menu.
    static constexpr int kFrameWidth = 2;

    // A from..to gradient of count (at most 256) steps, bottom row = from, top = to.
    static QImage CreateGradientBitmap(COLORREF from, COLORREF to, int width, int height,
                                       int count);

signals:
    void commandChosen(int command);

protected:
    void paintEvent(QPaintEvent *event) override;
    void initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const override;

    // Drawing steps, one per element of an item.
    virtual void DrawBackground(QPainter &p, const QRect &r, bool selected);
    virtual void DrawButton(QPainter &p, const QRect &square, bool selected);
    virtual void DrawItemIcon(QPainter &p, const QRect &square, const QIcon &icon);
    virtual void DrawSideBar(QPainter &p, const QRect &r, const QString &text);
    virtual void DrawItemText(QPainter &p, const QRect &r, const QString &text, bool selected);
    virtual void DrawMenuText(QPainter &p, const QRect &r, const QString &text, const QColor &c);

private:
    friend class CPopupMenuStyle;
    QAction *appendRecord(CPopupMenuItem *item);
    void updateMargins();

    QFont m_font;
    QColor m_background;
    QColor m_selectedBackground;
    QColor m_text;
    QColor m_selectedText;
    COLORREF m_sideBarStart = 0xC00000;
    COLORREF m_sideBarEnd = 0x000000;
    CPopupMenuItem *m_sideBar = nullptr;
    std::vector<CPopupMenuItem *> m_items; // owned, in order of the actions
    std::vector<QAction *> m_actions;      // the action of each record
    mutable const QAction *m_measuring = nullptr;
    class CPopupMenuStyle *m_style = nullptr;
};
