#include "controls/ReportList.h"

#include <QAbstractTableModel>

class CReportListModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex & = {}) const override { return 0; }
    int columnCount(const QModelIndex & = {}) const override { return 0; }
    QVariant data(const QModelIndex &, int) const override { return {}; }
};

CReportList::CReportList(QWidget *parent) : QTableView(parent), m_model(new CReportListModel(this)) { setModel(m_model); }
CReportList::~CReportList() = default;
bool CReportList::SetColumns(const QString &) { return false; }
int CReportList::AddColumn(int, const QString &, Qt::Alignment, int) { return -1; }
bool CReportList::RemoveColumn(int) { return false; }
bool CReportList::DeleteAllColumns() { return true; }
int CReportList::GetColumnCount() const { return 0; }
QString CReportList::GetColumnTitle(int) const { return {}; }
int CReportList::GetColumnWidth(int) const { return -1; }
Qt::Alignment CReportList::GetColumnAlignment(int) const { return Qt::AlignLeft; }
int CReportList::InsertRow(int, const QString &) { return -1; }
bool CReportList::DeleteRow(int) { return false; }
int CReportList::DeleteAllRows() { return 0; }
int CReportList::GetItemCount() const { return 0; }
bool CReportList::IsValidRow(int) const { return false; }
bool CReportList::SetCellText(int, int, const QString &) { return false; }
QString CReportList::GetItemText(int, int) const { return {}; }
bool CReportList::SetCellImage(int, int, int) { return false; }
int CReportList::GetCellImage(int, int) const { return -1; }
CImageList CReportList::SetSmallImageList(const CImageList &images) { CImageList old = m_images; m_images = images; return old; }
const CImageList &CReportList::GetSmallImageList() const { return m_images; }
const ListRowData *CReportList::GetRowData(int) const { return nullptr; }
bool CReportList::SetCellColors(int, int, COLORREF, COLORREF) { return false; }
int CReportList::CountRows(RowStates) const { return 0; }
RowStates CReportList::GetRowStates(int) const { return 0; }
bool CReportList::SetRowStates(int, RowStates) { return false; }
int CReportList::GetFirstSelectedRow() const { return -1; }
int CReportList::GetNextSelectedRow(int) const { return -1; }
QList<int> CReportList::GetSelectedRows() const { return {}; }
bool CReportList::SelectRow(int, bool) { return false; }
void CReportList::ClearSelection() {}
int CReportList::GetFocusedRow() const { return -1; }
bool CReportList::EnsureVisible(int) { return false; }
void CReportList::SetCheckBoxes(bool on) { m_checkBoxes = on; }
bool CReportList::HasCheckBoxes() const { return m_checkBoxes; }
void CReportList::SortByColumn(int, bool) {}
int CReportList::CompareRows(int, int) const { return 0; }
void CReportList::SetHeaderSorting(bool on) { m_headerSorting = on; }
int CReportList::CompareTexts(const QString &, const QString &) { return 0; }
bool CReportList::ParseDateTimeText(const QString &, qint64 *) { return false; }
void CReportList::keyPressEvent(QKeyEvent *e) { QTableView::keyPressEvent(e); }
bool CReportList::eventFilter(QObject *w, QEvent *e) { return QTableView::eventFilter(w, e); }
void CReportList::mouseReleaseEvent(QMouseEvent *e) { QTableView::mouseReleaseEvent(e); }
void CReportList::mouseDoubleClickEvent(QMouseEvent *e) { QTableView::mouseDoubleClickEvent(e); }
void CReportList::contextMenuEvent(QContextMenuEvent *e) { QTableView::contextMenuEvent(e); }
void CReportList::changeEvent(QEvent *e) { QTableView::changeEvent(e); }
void CReportList::onHeaderClicked(int) {}
void CReportList::forgetSort() {}
void CReportList::applyPalette() {}
void CReportList::updateRowHeight() {}
void CReportList::updateSortIndicator() {}
