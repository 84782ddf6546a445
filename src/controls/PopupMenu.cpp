#include "controls/PopupMenu.h"

#include <QProxyStyle>

class CPopupMenuStyle : public QProxyStyle {};

CPopupMenu::CPopupMenu(QWidget *parent) : QMenu(parent) {}
CPopupMenu::~CPopupMenu() { Clear(); }
void CPopupMenu::SetSelectedBackground(COLORREF c) { m_selectedBackground = ColorFromRef(c); }
void CPopupMenu::SetBackground(COLORREF c) { m_background = ColorFromRef(c); }
void CPopupMenu::SetTextColor(COLORREF c) { m_text = ColorFromRef(c); }
void CPopupMenu::SetSelectedTextColor(COLORREF c) { m_selectedText = ColorFromRef(c); }
COLORREF CPopupMenu::GetSelectedBackground() const { return RefFromColor(m_selectedBackground); }
COLORREF CPopupMenu::GetBackground() const { return RefFromColor(m_background); }
void CPopupMenu::AddSideBar(CPopupMenuItem *item) { delete m_sideBar; m_sideBar = item; }
QAction *CPopupMenu::AppendODMenu(CPopupMenuItem *item) { return appendRecord(item); }
QAction *CPopupMenu::AppendODMenu(const QString &text, int command, const QIcon &icon, int iconSize) { return appendRecord(new CPopupMenuItem(command, text, icon, iconSize)); }
QAction *CPopupMenu::AppendSeparator() { auto *r = new CPopupMenuItem; r->separator = true; return appendRecord(r); }
void CPopupMenu::Clear() { clear(); for (auto *r : m_items) delete r; m_items.clear(); delete m_sideBar; m_sideBar = nullptr; }
int CPopupMenu::TrackPopupMenu(const QPoint &, QWidget *) { return 0; }
int CPopupMenu::TrackPopupMenu(QWidget *owner) { return TrackPopupMenu(QCursor::pos(), owner); }
const CPopupMenuItem *CPopupMenu::GetItem(const QAction *) const { return nullptr; }
QSize CPopupMenu::MeasureItem(const CPopupMenuItem &) const { return {}; }
int CPopupMenu::CheckMarkHeight() { return 16; }
QImage CPopupMenu::CreateGradientBitmap(COLORREF, COLORREF, int, int, int) { return {}; }
void CPopupMenu::paintEvent(QPaintEvent *e) { QMenu::paintEvent(e); }
void CPopupMenu::initStyleOption(QStyleOptionMenuItem *o, const QAction *a) const { QMenu::initStyleOption(o, a); }
void CPopupMenu::DrawBackground(QPainter &, const QRect &, bool) {}
void CPopupMenu::DrawButton(QPainter &, const QRect &, bool) {}
void CPopupMenu::DrawItemIcon(QPainter &, const QRect &, const QIcon &) {}
void CPopupMenu::DrawSideBar(QPainter &, const QRect &, const QString &) {}
void CPopupMenu::DrawItemText(QPainter &, const QRect &, const QString &, bool) {}
void CPopupMenu::DrawMenuText(QPainter &, const QRect &, const QString &, const QColor &) {}
QAction *CPopupMenu::appendRecord(CPopupMenuItem *item) { m_items.push_back(item); return addAction(item->text); }
void CPopupMenu::updateMargins() {}
