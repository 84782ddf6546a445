#pragma once

#include "controls/ColorRef.h"

#include <QIcon>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTableView>

#include <memory>
#include <optional>
#include <span>
#include <vector>

class CReportListModel;

// The colour record that every row of a CReportList owns: one text colour and one
// background colour per column (always exactly as many entries as the list has
// columns). A new row, and a column added later, take the window colours of that
// moment (palette Text on Base).
struct ListRowData {
    quint32 ownerData = 0; // the row's item data when the record was made (0 for InsertRow)
    std::vector<COLORREF> cellTextColors;
    std::vector<COLORREF> cellBackColors;
};

// A row's state as a set of flags. A row's own set always holds exactly one flag of
// each pair. A row matches a set when the set is non-empty and either contains rowAny
// or all flags of the set are in the row's own set; the empty set matches no row.
enum RowState : unsigned {
    rowAny = 1,
    rowSelected = 2,
    rowUnselected = 4,
    rowChecked = 8,    // check mark set (check state 1 or more)
    rowUnchecked = 16, // no check mark (this includes lists without check boxes)
    rowFocused = 32,   // the row is the current (focus) row
    rowUnfocused = 64,
};
using RowStates = unsigned;

// An image list: icons of one size, addressed by index. The size decides how large
// cell images are drawn and, once installed in a list, its row height. A default
// constructed list is "no image list".
class CImageList {
public:
    CImageList() = default;
    explicit CImageList(QSize iconSize) : m_size(iconSize) {}
    CImageList(QSize iconSize, const QList<QIcon> &icons) : m_size(iconSize), m_icons(icons) {}

    // Appends an image; returns its index.
    int Add(const QIcon &icon) {
        m_icons.append(icon);
        return int(m_icons.size()) - 1;
    }
    int Add(const QPixmap &pixmap) { return Add(QIcon(pixmap)); }

    int GetImageCount() const { return int(m_icons.size()); }
    QSize GetIconSize() const { return m_size; }
    // The image at an index, or a null icon when there is none.
    QIcon GetIcon(int index) const {
        return index >= 0 && index < m_icons.size() ? m_icons.at(index) : QIcon();
    }
    // True for "no image list" (no size and no images).
    bool IsNull() const { return !m_size.isValid() && m_icons.isEmpty(); }

private:
    QSize m_size;
    QList<QIcon> m_icons;
};

// The report list behind every list of the program.
//
// Columns come from one column layout text ("名字,120;性别,50;...;ID,0"); rows are filled
// with InsertRow / SetCellText / SetCellImage and read back with GetItemText and the
// selection queries. A click on a column header sorts by that column (ascending, the
// same header again descending); InsertRow and SetCellText forget the sort, so the first
// click after a refill always sorts ascending. Every row owns a ListRowData record of
// per-cell colours that is used to paint the cells.
//
// Full-row selection, several rows selectable (Ctrl/Shift), the selection stays visible
// when the list loses the focus, no in-place editing, and the space key does nothing.
// Rows are held compactly (texts side by side in big buffers, colours and images in
// shared sets), so lists of a million rows fill, clear and sort quickly.
//
// The list installs its own model and delegate; owners use the operations below (the
// plain QTableView calls for sizes, visibility and scrolling work as usual).
// Row and column indexes are 0-based. Operations on a row or column that does not exist
// return false, -1 or an empty text and change nothing.
class CReportList : public QTableView {
    Q_OBJECT
public:
    explicit CReportList(QWidget *parent = nullptr);
    ~CReportList() override;

    // ---- columns ----

    // Removes every row and column, then makes one column per entry of the column layout
    // text. Entries are separated by ";", fields by ","; empty pieces are dropped.
    // Field 1 is the title (verbatim), field 2 the width in pixels read like atoi
    // (100 when the entry has only a title), field 3 the alignment read like atoi
    // (1 centred, 2 right, anything else left). Width 0 gives a hidden column that is
    // still counted and addressable. Returns true when at least one column was made.
    bool SetColumns(const QString &columnSpec);
    // Column widths are given for a font whose digits are 6 pixels wide. Widens every
    // visible column in step with the list's own font (at most twice) and returns the
    // total width of the visible columns.
    int FitColumnsToFont();

    // Inserts a column at position (clamped to 0..GetColumnCount()) and a default colour
    // pair at that index in every row. alignment is Qt::AlignLeft, Qt::AlignHCenter or
    // Qt::AlignRight. Width 0 hides the column. Returns the new column's index or -1.
    int AddColumn(int position, const QString &title, Qt::Alignment alignment = Qt::AlignLeft,
                  int width = 100);
    // Removes a column with its cells and its colour pair in every row.
    bool RemoveColumn(int column);
    // Removes every column (rows stay, with no cells). Returns true.
    bool DeleteAllColumns();
    int GetColumnCount() const;
    // The column's title (at most 255 bytes in the GBK encoding), or an empty text when
    // the column does not exist or the header is hidden.
    QString GetColumnTitle(int column) const;
    // The column's width as given in the column layout or by AddColumn (the user may have
    // resized it since: this is the current width; 0 for a hidden column), -1 if none.
    int GetColumnWidth(int column) const;
    // The column's alignment (Qt::AlignLeft, Qt::AlignHCenter or Qt::AlignRight).
    Qt::Alignment GetColumnAlignment(int column) const;

    // ---- rows and cells ----

    // Forgets the sort and inserts a row at index row (an index beyond the end appends)
    // with text in column 0 and empty texts elsewhere, no cell images, the default colours
    // and not selected. Returns the new row's index, or -1 (e.g. negative row, no columns).
    int InsertRow(int row, const QString &text);
    // Appends a row with the texts of its cells (missing ones empty, extra ones ignored)
    // and, when given, the image of each cell (-1: none). Forgets the sort. The quick way
    // to fill a long list: the view (and model()) hear of appended rows when control
    // returns to the event loop, or at the next operation on rows or the selection.
    // Returns the new row's index, or -1 when there are no columns.
    int AppendRow(std::span<const QStringView> texts, std::span<const int> images = {});
    // Removes one row with its record. Returns false for a row that does not exist.
    bool DeleteRow(int row);
    // Removes every row (and its record); returns how many there were.
    int DeleteAllRows();
    // Number of rows (same as CountRows(rowAny)).
    int GetItemCount() const;
    bool IsValidRow(int row) const;

    // Forgets the sort and sets a cell's text.
    bool SetCellText(int row, int column, const QString &text);
    // A cell's text, or an empty text when the cell does not exist.
    QString GetItemText(int row, int column) const;
    // Sets a cell's image index into the small image list (-1: no image). Any column,
    // column 0 included. Does not forget the sort.
    bool SetCellImage(int row, int column, int image);
    // A cell's image index; -1 when the cell has no image or does not exist.
    int GetCellImage(int row, int column) const;
    // Installs the small image list (a null CImageList removes it) and returns the
    // previous one. The icon size sets the row height.
    CImageList SetSmallImageList(const CImageList &images);
    const CImageList &GetSmallImageList() const;

    // The row's colour record, or nullptr for a row that does not exist. Owned by the list.
    const ListRowData *GetRowData(int row) const;
    // Sets one cell's text and background colours (0x00BBGGRR).
    bool SetCellColors(int row, int column, COLORREF text, COLORREF back);

    // ---- row states and selection ----

    // Number of rows that match the set (rowAny: all rows; empty set: 0).
    int CountRows(RowStates states) const;
    // The row's state set (one flag of each pair), 0 for a row that does not exist.
    RowStates GetRowStates(int row) const;
    // Applies each flag in the order selected, unselected, checked, unchecked, focused,
    // unfocused. Returns true only when every change succeeded; an empty set does
    // nothing and returns false.
    bool SetRowStates(int row, RowStates states);

    // First selected row (lowest index), -1 if none.
    int GetFirstSelectedRow() const;
    // The next selected row after row (pass -1 to start), -1 when there is none.
    int GetNextSelectedRow(int after) const;
    // All selected rows, ascending.
    QList<int> GetSelectedRows() const;
    // Selects a row, makes it the focus row and scrolls it into view. With
    // clearOthers the previous selection is dropped first.
    bool SelectRow(int row, bool clearOthers = true);
    // Deselects every row (the focus row stays).
    void ClearSelection();
    // The focus (current) row, -1 if none.
    int GetFocusedRow() const;

    // Where the user is in the list: the keys (texts of keyColumn) of the selected rows
    // and of the focused one, and the scroll position. After the rows are filled anew,
    // RestorePlace selects the rows with those keys again and either scrolls back to the
    // same position (the same rows again) or brings the focused row into view.
    struct Place {
        int keyColumn = -1;
        QStringList selected;
        QString focused;
        int scroll = 0;
        int hscroll = 0;
    };
    Place GetPlace(int keyColumn) const;
    void RestorePlace(const Place &place, bool keepScroll);

    // Shows a check box in column 0 of every row (off by default). Check marks are kept
    // per row either way (rowChecked / rowUnchecked).
    void SetCheckBoxes(bool on);

    // ---- sorting ----

    // Sorts every row by the texts of a column (in the order of TextOrder::compare).
    // Does nothing for a column that does not exist or when header sorting is switched
    // off. Remembers the column and direction, moves each row's texts, images, colours,
    // check mark, selection and focus with it, then emits sorted(column, ascending).
    void SortByColumn(int column, bool ascending);
    // The column of the last sort, -1 when the sort has been forgotten.
    int GetSortColumn() const { return m_nSortColumn; }
    bool IsSortAscending() const { return m_bSortAscending; }
    // Header clicks sort (default on). Off: the header is not clickable and
    // SortByColumn does nothing.
    void SetHeaderSorting(bool on);
    // Lists of at least this many rows sort a header click on a thread of their own, so
    // the window keeps answering; the order is put in place when it is done (sorted()
    // tells when). SortByColumn itself always sorts at once.
    static void SetBackgroundSortRows(int rows);
    // A header click is being sorted in the background.
    bool IsSorting() const;
    // While the owner is still filling the list, a header click is remembered and
    // sorted when filling ends (the last click counts). Removing all rows forgets it.
    void SetFilling(bool on);
    bool IsFilling() const { return m_filling; }

signals:
    // Left click inside the list: the row under the mouse, -1 for empty space.
    void rowClicked(int row);
    // Right click (or the context-menu key): the row under the mouse (the focus row for
    // the key), -1 for empty space, and the global position where a menu should open.
    void rowRightClicked(int row, const QPoint &globalPos);
    // Left double click: the row under the mouse, -1 for empty space.
    void rowDoubleClicked(int row);
    // The set of selected rows changed (by the user or by code).
    void rowSelectionChanged();
    // A sort has finished.
    void sorted(int column, bool ascending);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Scrolls a row into view.
    bool EnsureVisible(int row);
    void onHeaderClicked(int section);
    void forgetSort();
    void applyPalette();
    void updateRowHeight();
    void updateSortIndicator();
    std::vector<char> selectedFlags() const;
    bool isRowSelected(int row) const;
    static int AtoI(const QString &text);
    quint32 newRowColours();
    void applyOrder(const std::vector<int> &order);
    void sortFromHeader(int column, bool ascending);
    void startBackgroundSort(int column, bool ascending);
    void finishBackgroundSort(quint64 id, const std::vector<int> &order);
    void cancelBackgroundSort();

    CReportListModel *m_model = nullptr;
    CImageList m_images;
    int m_nSortColumn = -1;
    bool m_bSortAscending = true;
    bool m_headerSorting = true;
    bool m_checkBoxes = false;
    bool m_quietSelection = false;
    bool m_applyingPalette = false;
    bool m_filling = false;
    struct PendingSort {
        int column;
        bool ascending;
    };
    std::optional<PendingSort> m_pendingSort;
    struct SortJob;
    std::unique_ptr<SortJob> m_sortJob;
    quint64 m_sortJobs = 0;
    std::vector<int> m_lastAppendImages;
    quint32 m_lastAppendSet = 0;
    static inline int s_backgroundSortRows = 50000;
};
