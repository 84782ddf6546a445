/*
 * A QMenu that paints every item itself and keeps a record of each item (text, icon, command,
 * size) in a list that runs in step with its actions. CPopupMenuStyle is the only way QMenu learns
 * item sizes. initStyleOption notes which action is about to be measured, and the style's
 * sizeFromContents takes that note, clears it and returns MeasureItem's size for the action's
 * record. An optional side-bar record has no action of its own: it widens the left contents margin
 * and is painted there as a vertical gradient with rotated text. TrackPopupMenu runs the menu
 * modally and turns the chosen action's data back into a command number.
 */
#include "controls/PopupMenu.h"

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

#include <algorithm>
#include <cmath>

// Gives QMenu the item sizes of our own measurement and frame metrics that suit our
// drawing. The menu draws everything itself (paintEvent), so only sizes pass through here.
class CPopupMenuStyle : public QProxyStyle {
public:
    // Holds a plain pointer to the menu that owns it; the constructor parents the style to that
    // menu, so the style never outlives it.
    explicit CPopupMenuStyle(CPopupMenu *menu) : m_menu(menu) {}

    // The panel width comes from kFrameWidth, which paintEvent also uses to place the side bar.
    // The other margins are zero, so the items begin at the contents margin set by updateMargins.
    int pixelMetric(PixelMetric metric, const QStyleOption *option,
                    const QWidget *widget) const override {
        switch (metric) {
        case PM_MenuPanelWidth:
            return CPopupMenu::kFrameWidth;
        case PM_MenuHMargin:
        case PM_MenuVMargin:
        case PM_MenuTearoffHeight:
        case PM_MenuDesktopFrameWidth:
            return 0;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override {
        // The size is answered only for this menu and only right after initStyleOption has
        // recorded an action; every other question goes to the base style.
        if (type == CT_MenuItem && widget == m_menu && m_menu->m_measuring) {
            const QAction *action = m_menu->m_measuring;
            // Good for this one question only: the action may be gone by the next one.
            m_menu->m_measuring = nullptr;
            if (const CPopupMenuItem *item = m_menu->GetItem(action))
                return m_menu->MeasureItem(*item);
            // An action added through the plain QMenu calls: measured like ours.
            CPopupMenuItem temp(0, action->text(), action->icon(), 16);
            temp.separator = action->isSeparator();
            return m_menu->MeasureItem(temp);
        }
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    }

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override {
        // A zero here keeps QMenu from laying the menu out as a scrolling one.
        if (hint == SH_Menu_Scrollable)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    CPopupMenu *m_menu;
};

CPopupMenu::CPopupMenu(QWidget *parent) : QMenu(parent) {
    m_font = QApplication::font("QMenu");
    setFont(m_font);
    // The colours start from the application's QMenu palette in the Active group; the setters
    // below replace them one at a time.
    const QPalette pal = QApplication::palette("QMenu");
    m_background = pal.color(QPalette::Active, QPalette::Window);
    m_selectedBackground = pal.color(QPalette::Active, QPalette::Highlight);
    m_text = pal.color(QPalette::Active, QPalette::WindowText);
    m_selectedText = pal.color(QPalette::Active, QPalette::HighlightedText);
    m_style = new CPopupMenuStyle(this);
    m_style->setParent(this);
    setStyle(m_style);
    // Leading, trailing and repeated separators stay visible instead of being hidden by QMenu.
    setSeparatorsCollapsible(false);
}

CPopupMenu::~CPopupMenu() {
    // Clear runs before the style is removed, so that the records are freed while the menu is
    // still whole.
    Clear();
    // The actions are gone; make sure nothing asks the style about them from here on.
    setStyle(nullptr);
}

void CPopupMenu::SetSelectedBackground(COLORREF color) {
    // Each setter stores a QColor and repaints; COLORREF keeps red in the low byte, so 0x0000FF is
    // pure red.
    m_selectedBackground = ColorFromRef(color);
    update();
}

void CPopupMenu::SetBackground(COLORREF color) {
    m_background = ColorFromRef(color);
    update();
}

void CPopupMenu::SetTextColor(COLORREF color) {
    m_text = ColorFromRef(color);
    update();
}

void CPopupMenu::SetSelectedTextColor(COLORREF color) {
    m_selectedText = ColorFromRef(color);
    update();
}

COLORREF CPopupMenu::GetSelectedBackground() const {
    return RefFromColor(m_selectedBackground);
}

COLORREF CPopupMenu::GetBackground() const {
    return RefFromColor(m_background);
}

void CPopupMenu::AddSideBar(CPopupMenuItem *item) {
    if (!item)
        return;
    // The menu takes ownership of the item: a different previous side bar is deleted, while
    // passing the same pointer again keeps it.
    if (m_sideBar && m_sideBar != item)
        delete m_sideBar;
    item->sideBar = true;
    item->separator = false;
    m_sideBar = item;
    // The left margin grows to the side bar's size, so the items move right to make room for it.
    updateMargins();
}

QAction *CPopupMenu::AppendODMenu(CPopupMenuItem *item) {
    if (!item)
        return nullptr;
    // A side-bar record never gets an action, so callers receive nullptr for it.
    if (item->sideBar) {
        AddSideBar(item);
        return nullptr;
    }
    return appendRecord(item);
}

QAction *CPopupMenu::AppendODMenu(const QString &text, int command, const QIcon &icon,
                                  int iconSize) {
    return appendRecord(new CPopupMenuItem(command, text, icon, iconSize));
}

QAction *CPopupMenu::AppendSeparator() {
    auto *item = new CPopupMenuItem;
    item->separator = true;
    item->size = 32;
    return appendRecord(item);
}

// Every record is pushed together with its action, so index i of m_items and m_actions belong
// together; GetItem depends on that pairing.
QAction *CPopupMenu::appendRecord(CPopupMenuItem *item) {
    QAction *action = nullptr;
    if (item->separator) {
        action = addSeparator();
    } else {
        action = addAction(item->text);
        // The command travels in the action's data and is read back by TrackPopupMenu.
        action->setData(item->command);
    }
    m_items.push_back(item);
    m_actions.push_back(action);
    return action;
}

void CPopupMenu::Clear() {
    // The pending measurement is dropped first, because it points at an action that clear() is
    // about to delete.
    m_measuring = nullptr; // clear() deletes the actions
    clear();
    for (CPopupMenuItem *item : m_items) {
        // Only records whose magic field equals kMagic are deleted; other entries are just dropped
        // from the list.
        if (item && item->magic == CPopupMenuItem::kMagic)
            delete item;
    }
    m_items.clear();
    m_actions.clear();
    if (m_sideBar && m_sideBar->magic == CPopupMenuItem::kMagic)
        delete m_sideBar;
    m_sideBar = nullptr;
    updateMargins();
}

int CPopupMenu::TrackPopupMenu(const QPoint &globalPos, QWidget *owner) {
    if (owner && owner->isVisible()) {
        owner->raise();
        owner->activateWindow();
    }
    QAction *chosen = exec(globalPos);
    // A dismissed menu, or an action without data, yields 0, so a record with command 0 looks the
    // same as no choice; commandChosen is emitted only for non-zero commands.
    const int command = chosen ? chosen->data().toInt() : 0;
    if (command != 0)
        emit commandChosen(command);
    return command;
}

int CPopupMenu::TrackPopupMenu(QWidget *owner) {
    return TrackPopupMenu(QCursor::pos(), owner);
}

const CPopupMenuItem *CPopupMenu::GetItem(const QAction *action) const {
    // A linear search; an action added through the plain QMenu calls has no record and yields
    // nullptr.
    for (size_t i = 0; i < m_actions.size(); ++i) {
        if (m_actions[i] == action)
            return m_items[i];
    }
    return nullptr;
}

QSize CPopupMenu::MeasureItem(const CPopupMenuItem &item) const {
    // A side bar claims its size in width and no height; a separator is 1 by CheckMarkHeight()/2,
    // which is 8 pixels.
    if (item.sideBar)
        return QSize(item.size, 0);
    if (item.separator)
        return QSize(1, CheckMarkHeight() / 2); // QMenu drops items of zero width
    // Text is measured in bold even though it is painted in the normal font, so the item is never
    // too narrow for it.
    QFont bold = m_font;
    bold.setWeight(QFont::Bold);
    const QFontMetrics fm(bold);
    const QSize text = fm.size(Qt::TextSingleLine | Qt::TextShowMnemonic, item.text);
    // Example: text of 60x17 with size 16 gives height max(17, 20) = 20 and width 60 + 32 + 12 =
    // 104.
    const int height = std::max(text.height(), item.size + 4);
    const int width = text.width() + 2 * item.size + 12;
    return QSize(width, height);
}

int CPopupMenu::CheckMarkHeight() {
    return 16;
}

QImage CPopupMenu::CreateGradientBitmap(COLORREF from, COLORREF to, int width, int height,
                                        int count) {
    if (width <= 0 || height <= 0)
        return QImage();
    // count is clamped to 1..256. With count 1, step returns the start colour and every row uses
    // table entry 0.
    count = std::clamp(count, 1, 256);
    const QColor a = ColorFromRef(from), b = ColorFromRef(to);
    auto step = [count](int x, int y, int i) {
        // Entry i lies i/(count-1) of the way from one colour to the other. With count 3 and red
        // going from 0 to 255, the entries are 0, 128 (127.5 rounded) and 255.
        return count == 1 ? x : x + int(std::lround(double((y - x) * i) / double(count - 1)));
    };
    std::vector<QRgb> table(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        table[size_t(i)] = qRgb(step(a.red(), b.red(), i), step(a.green(), b.green(), i),
                                step(a.blue(), b.blue(), i));
    QImage image(width, height, QImage::Format_RGB32);
    for (int row = 0; row < height; ++row) {
        const int y = height - 1 - row; // counted from the bottom
        // Rows are mapped from the bottom. With height 4 and count 3, the rows from top to bottom
        // take entries 2, 2, 1 and 0, so `from` sits at the bottom and `to` at the top.
        const int entry = std::min(count - 1, int(std::lround(double(count) * y / height)));
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(row));
        std::fill(line, line + width, table[size_t(entry)]);
    }
    return image;
}

void CPopupMenu::initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const {
    QMenu::initStyleOption(option, action);
    // QMenu asks for the size of this action right after this call.
    m_measuring = action;
}

void CPopupMenu::paintEvent(QPaintEvent *event) {
    QPainter p(this);
    p.setClipRegion(event->region());
    const QRect all = rect();
    // Every paint begins by filling the whole widget, so any area not covered by an item shows the
    // menu background.
    p.fillRect(all, m_background);

    const int fw = kFrameWidth;
    if (m_sideBar) {
        const QRect bar(fw, fw, m_sideBar->size, all.height() - 2 * fw);
        DrawSideBar(p, bar, m_sideBar->text);
    }

    const QList<QAction *> list = actions();
    for (QAction *action : list) {
        if (!action->isVisible())
            continue;
        const QRect r = actionGeometry(action);
        // Actions without valid geometry, or lying outside the area being repainted, are skipped.
        if (!r.isValid() || !event->rect().intersects(r))
            continue;
        const CPopupMenuItem *item = GetItem(action);
        if (action->isSeparator()) {
            DrawBackground(p, r, false);
            // An etched line across the middle: a shadow line with a light line below.
            const int y = r.top() + r.height() / 2;
            p.setPen(m_background.darker(135));
            p.drawLine(r.left() + 1, y - 1, r.right() - 1, y - 1);
            // When lightening leaves the background unchanged, the light line is drawn in plain
            // white instead.
            p.setPen(m_background.lighter(160).rgb() == m_background.rgb()
                         ? QColor(Qt::white)
                         : m_background.lighter(115));
            p.drawLine(r.left() + 1, y, r.right() - 1, y);
            continue;
        }
        const bool enabled = action->isEnabled();
        const bool selected = enabled && action == activeAction();
        const QIcon icon = item ? item->icon : action->icon();
        const QString text = item ? item->text : action->text();
        // The size is kept free at the right end of the text rectangle; the submenu arrow is drawn
        // in that space.
        const int size = item ? item->size : 16;

        DrawBackground(p, r, selected);
        // The icon or check mark goes in a square as tall as the item, at its left end.
        QRect square(r.left(), r.top(), r.height(), r.height());
        if (!icon.isNull()) {
            DrawButton(p, square, selected);
            DrawItemIcon(p, square.adjusted(2, 2, -2, -2), icon);
        } else if (action->isCheckable() && action->isChecked()) {
            p.setPen(selected ? m_selectedText : m_text);
            p.drawText(square, Qt::AlignCenter, QStringLiteral("\u2713"));
        }
        const QRect textRect(r.left() + r.height() + 2, r.top(), r.width() - r.height() - 2 - size,
                             r.height());
        if (enabled) {
            DrawItemText(p, textRect, text, selected);
        } else {
            p.setFont(m_font);
            DrawMenuText(p, textRect, text,
                         palette().color(QPalette::Disabled, QPalette::WindowText));
        }
        // The submenu arrow is drawn through the menu's style, which passes this primitive on to
        // the base style, in the item's current text colour.
        if (action->menu()) {
            QStyleOption arrow;
            arrow.initFrom(this);
            arrow.rect = QRect(r.right() - 14, r.top() + (r.height() - 10) / 2, 10, 10);
            arrow.palette.setColor(QPalette::ButtonText, selected ? m_selectedText : m_text);
            style()->drawPrimitive(QStyle::PE_IndicatorArrowRight, &arrow, &p, this);
        }
    }

    // A thin frame round the whole menu.
    p.setClipping(false);
    // Clipping was switched off first, so the frame is drawn whole even when only part of the menu
    // is being repainted.
    p.setPen(m_background.darker(150));
    p.setBrush(Qt::NoBrush);
    p.drawRect(all.adjusted(0, 0, -1, -1));
}

void CPopupMenu::DrawBackground(QPainter &p, const QRect &r, bool selected) {
    p.fillRect(r, selected ? m_selectedBackground : m_background);
}

void CPopupMenu::DrawButton(QPainter &p, const QRect &square, bool selected) {
    // The icon square keeps the menu colour under a selected item, inside a raised frame.
    p.fillRect(square, m_background);
    if (!selected)
        return;
    // right() and bottom() name the last pixels inside the square, so all four lines stay within
    // it: light on the top and left, grey on the bottom and right.
    const QRect &s = square; // right() and bottom() are the last pixels inside
    p.setPen(QColor(Qt::white));
    p.drawLine(s.topLeft(), s.topRight());
    p.drawLine(s.topLeft(), s.bottomLeft());
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.drawLine(s.bottomLeft(), s.bottomRight());
    p.drawLine(s.topRight(), s.bottomRight());
}

void CPopupMenu::DrawItemIcon(QPainter &p, const QRect &square, const QIcon &icon) {
    // The pixmap is requested at the screen's device pixel ratio and scaled smoothly into the
    // square.
    const QPixmap pm = icon.pixmap(square.size(), devicePixelRatioF());
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawPixmap(square, pm);
}

void CPopupMenu::DrawSideBar(QPainter &p, const QRect &r, const QString &text) {
    // The gradient runs from m_sideBarStart at the bottom of the bar to m_sideBarEnd at the top.
    const QImage gradient =
        CreateGradientBitmap(m_sideBarStart, m_sideBarEnd, r.width(), r.height(), 256);
    p.drawImage(r.topLeft(), gradient);

    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(16);
    font.setWeight(QFont::Bold);
    p.save();
    p.setClipRect(r);
    p.setFont(font);
    p.setPen(Qt::white);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    // The text runs upward from near the bottom, its top towards the left edge.
    p.translate(r.left() + 2, r.bottom() - 4);
    p.rotate(-90);
    // After the rotation, the rectangle's width runs along the bar's height and its height across
    // the bar's width, less 2. The max keeps the width at least 1 for a bar of zero height.
    p.drawText(QRect(0, 0, std::max(r.height(), 1), r.width() - 2),
               Qt::AlignLeft | Qt::AlignVCenter, text);
    p.restore();
}

void CPopupMenu::DrawItemText(QPainter &p, const QRect &r, const QString &text, bool selected) {
    p.setFont(m_font);
    DrawMenuText(p, r, text, selected ? m_selectedText : m_text);
}

void CPopupMenu::DrawMenuText(QPainter &p, const QRect &r, const QString &text, const QColor &c) {
    p.setPen(c);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
               text);
}

void CPopupMenu::updateMargins() {
    // Without a side bar the left margin goes back to zero, so Clear restores the plain layout.
    setContentsMargins(m_sideBar ? m_sideBar->size : 0, 0, 0, 0);
}
