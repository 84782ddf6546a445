// The report list: column layouts, cell access, row states, sorting (the order of texts
// itself is tested with TextOrder), rows moving whole, colour records after column
// changes, the keys and mouse.

#include "controls/ReportList.h"

#include <QHeaderView>
#include <QPainter>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

namespace {

// Ten columns written as "title,width" pairs joined by semicolons, with a trailing semicolon that
// the parser accepts. The last column, ID, has width 0, so it exists but is hidden (see
// columnSpec).
const QString kMainSpec =
    QStringLiteral("名字,120;性别,50;电话,120;地址,130;备注,80;积分数,110;总消费,110;"
                   "总成本,110;总盈利,110;ID,0;");

// Texts of one column from top to bottom.
QStringList columnTexts(const CReportList &list, int column) {
    // Reads through GetItemText in the list's current row order, so after a sort it returns the
    // sorted order rather than the order of insertion.
    QStringList out;
    for (int r = 0; r < list.GetItemCount(); ++r)
        out << list.GetItemText(r, column);
    return out;
}

// A two-column list with the given texts in column 0 and the original row number in column 1.
void fill(CReportList &list, const QStringList &cells) {
    // SetColumns throws away any earlier layout and its rows, so fill always starts from an empty
    // two-column list.
    list.SetColumns(QStringLiteral("值,100;序号,60"));
    for (int i = 0; i < cells.size(); ++i) {
        // i always equals the current row count, so each insert lands at the end and the returned
        // row is i. Column 1 then keeps i, which lets a test find each sorted row's original
        // position.
        const int row = list.InsertRow(i, cells[i]);
        list.SetCellText(row, 1, QString::number(i));
    }
}

// Clicks a column header the way the user does.
void clickHeader(CReportList &list, int column) {
    // sectionViewportPosition is measured in the header's viewport and allows for horizontal
    // scrolling. The click therefore goes to h->viewport(), which is where QHeaderView receives
    // its mouse events.
    QHeaderView *h = list.horizontalHeader();
    const QPoint p(h->sectionViewportPosition(column) + h->sectionSize(column) / 2,
                   h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, p);
}

} // namespace

// Each private slot is one test case, and QTest::qExec runs them in declaration order. A slot
// ending in _data supplies the data rows for the slot of the same name without that suffix.
class TestReportList : public QObject {
    Q_OBJECT
private slots:
    void columnSpec_data();
    void columnSpec();
    void cellsAndBadIndexes();
    void sortOrder_data();
    void sortOrder();
    void headerClicks();
    void sortMovesWholeRows();
    void colourPairsFollowColumns();
    void rowStates();
    void spaceKeyDoesNothing();
    void mouseSignals();
    void paintsCellColoursAndImages();
    void compactRowsKeepEveryText();
    void appendRowIsAWholeRow();
    void sortInBackground();
    void clicksWaitForFilling();
};

// Each row is a layout string, whether SetColumns accepts it, and the titles, widths and alignment
// codes expected afterwards. The rows pin down the parser's rules for blanks, defaults and
// separators.
void TestReportList::columnSpec_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("made");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QList<int>>("widths"); // 0 = hidden
    QTest::addColumn<QList<int>>("aligns"); // 0 left, 1 centre, 2 right

    QTest::newRow("two") << "名字,120;性别,50" << true << QStringList{"名字", "性别"}
                         << QList<int>{120, 50} << QList<int>{0, 0};
    QTest::newRow("trailing separator")
        << "名字,120;性别,50;" << true << QStringList{"名字", "性别"} << QList<int>{120, 50}
        << QList<int>{0, 0};
    QTest::newRow("doubled separators")
        << ";;名字,120;;" << true << QStringList{"名字"} << QList<int>{120} << QList<int>{0};
    // A title with no width field gets the default width of 100.
    QTest::newRow("title only") << "名字" << true << QStringList{"名字"} << QList<int>{100}
                                << QList<int>{0};
    // A width that is not a number reads as 0, so the column is hidden.
    QTest::newRow("width not a number")
        << "名字,abc" << true << QStringList{"名字"} << QList<int>{0} << QList<int>{0};
    QTest::newRow("right") << "金额,100,2" << true << QStringList{"金额"} << QList<int>{100}
                           << QList<int>{2};
    QTest::newRow("centre") << "金额,100,1" << true << QStringList{"金额"} << QList<int>{100}
                            << QList<int>{1};
    // An alignment code other than 1 or 2 falls back to left, and fields after the third are
    // ignored.
    QTest::newRow("other alignment")
        << "金额,100,7,x" << true << QStringList{"金额"} << QList<int>{100} << QList<int>{0};
    // Empty fields are skipped, so "50" becomes the title and the width falls back to 100.
    QTest::newRow("comma first") << ",50" << true << QStringList{"50"} << QList<int>{100}
                                 << QList<int>{0};
    // Blanks inside the title are kept as they are. The width is read from its leading digits, so
    // "  80px" gives 80.
    QTest::newRow("blanks kept, width atoi")
        << " 名字 ,  80px" << true << QStringList{" 名字 "} << QList<int>{80} << QList<int>{0};
    // With no title at all, SetColumns reports failure and leaves zero columns.
    QTest::newRow("empty") << "" << false << QStringList{} << QList<int>{} << QList<int>{};
    QTest::newRow("separators only")
        << ";;,;" << false << QStringList{} << QList<int>{} << QList<int>{};
    QTest::newRow("result list") << "日期,150;总消费额,150;ID,0" << true
                                 << QStringList{"日期", "总消费额", "ID"} << QList<int>{150, 150, 0}
                                 << QList<int>{0, 0, 0};
}

void TestReportList::columnSpec() {
    QFETCH(QString, layout);
    QFETCH(bool, made);
    QFETCH(QStringList, titles);
    QFETCH(QList<int>, widths);
    QFETCH(QList<int>, aligns);

    CReportList list;
    // A previous layout and rows are replaced completely.
    list.SetColumns(QStringLiteral("a;b;c;d"));
    list.InsertRow(0, QStringLiteral("old"));
    QCOMPARE(list.SetColumns(layout), made);
    QCOMPARE(list.GetItemCount(), 0);
    QCOMPARE(list.GetColumnCount(), titles.size());
    // Turns the 0/1/2 codes from the data table into the Qt flags that GetColumnAlignment returns.
    const Qt::Alignment qtAlign[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
    for (int c = 0; c < titles.size(); ++c) {
        QCOMPARE(list.GetColumnTitle(c), titles[c]);
        QCOMPARE(list.GetColumnWidth(c), widths[c]);
        QCOMPARE(list.isColumnHidden(c), widths[c] == 0);
        QCOMPARE(list.GetColumnAlignment(c), qtAlign[aligns[c]]);
    }
    // Titles are read outside the column range, one past the end and at -1, and both give an empty
    // string rather than failing.
    QCOMPARE(list.GetColumnTitle(titles.size()), QString());
    QCOMPARE(list.GetColumnTitle(-1), QString());
}

void TestReportList::cellsAndBadIndexes() {
    CReportList list;
    QVERIFY(list.SetColumns(kMainSpec));
    QCOMPARE(list.GetColumnCount(), 10);
    // A negative position is rejected with -1, while a position past the end appends (next line).
    QCOMPARE(list.InsertRow(-1, QStringLiteral("x")), -1);
    QCOMPARE(list.InsertRow(0, QStringLiteral("张三")), 0);
    QCOMPARE(list.InsertRow(99, QStringLiteral("李四")), 1); // beyond the end: appended
    // Inserting at 0 pushes the existing rows down, which gives the order 王五, 张三, 李四.
    QCOMPARE(list.InsertRow(0, QStringLiteral("王五")), 0);
    QCOMPARE(columnTexts(list, 0), QStringList({"王五", "张三", "李四"}));

    // The hidden key column is addressable like any other.
    QVERIFY(list.SetCellText(1, 9, QStringLiteral("17")));
    QCOMPARE(list.GetItemText(1, 9), QStringLiteral("17"));
    // A cell that was never written reads back as an empty string.
    QCOMPARE(list.GetItemText(1, 4), QString());
    // Row 3 equals the row count and column 10 equals the column count, so both are out of range.
    // Setters return false and getters return an empty string.
    QVERIFY(!list.SetCellText(3, 0, QStringLiteral("x")));
    QVERIFY(!list.SetCellText(0, 10, QStringLiteral("x")));
    QCOMPARE(list.GetItemText(-1, 0), QString());
    QCOMPARE(list.GetItemText(0, 10), QString());

    // -1 means "no image" for a cell that has none and for an invalid row alike.
    QCOMPARE(list.GetCellImage(0, 0), -1);
    QVERIFY(list.SetCellImage(0, 3, 2));
    QCOMPARE(list.GetCellImage(0, 3), 2);
    QCOMPARE(list.GetCellImage(0, 0), -1);
    QVERIFY(!list.SetCellImage(5, 0, 1));
    QCOMPARE(list.GetCellImage(5, 0), -1);

    QVERIFY(list.IsValidRow(2));
    QVERIFY(!list.IsValidRow(3));
    QVERIFY(!list.RemoveColumn(10));
    // GetRowData returns nullptr for a row that does not exist.
    QCOMPARE(list.GetRowData(3), nullptr);
    QVERIFY(list.DeleteRow(1));
    QCOMPARE(columnTexts(list, 0), QStringList({"王五", "李四"}));
    // DeleteAllRows returns how many rows it removed, so a second call on the empty list returns
    // 0.
    QCOMPARE(list.DeleteAllRows(), 2);
    QCOMPARE(list.DeleteAllRows(), 0);

    // Without columns there is nowhere to put a row.
    QVERIFY(list.DeleteAllColumns());
    QCOMPARE(list.GetColumnCount(), 0);
    QCOMPARE(list.InsertRow(0, QStringLiteral("x")), -1);

    // A title is read back with at most 255 bytes in GBK, cut at a whole character.
    QCOMPARE(list.AddColumn(5, QString(200, QChar(0x4E2D)), Qt::AlignLeft, 80), 0);
    // U+4E2D takes two bytes in GBK, so the 200 characters make 400 bytes. Within 255 bytes fit
    // 127 whole characters (254 bytes), because the 128th would need 256.
    QCOMPARE(list.GetColumnTitle(0), QString(127, QChar(0x4E2D)));
    // Once the header is hidden, titles read back empty.
    list.horizontalHeader()->hide();
    QCOMPARE(list.GetColumnTitle(0), QString());
}

// Each row gives cell texts, a direction and the order expected in column 0. The kinds of text are
// compared by value, not byte by byte.
void TestReportList::sortOrder_data() {
    QTest::addColumn<QStringList>("cells");
    QTest::addColumn<bool>("ascending");
    QTest::addColumn<QStringList>("expected");

    // As plain text "10" would come before "9". Here the numbers are ordered by value.
    QTest::newRow("whole numbers")
        << QStringList{"10", "9", "100"} << true << QStringList{"9", "10", "100"};
    QTest::newRow("whole numbers down")
        << QStringList{"10", "9", "100"} << false << QStringList{"100", "10", "9"};
    QTest::newRow("percentages") << QStringList{"12.5%", "3%"} << true
                                 << QStringList{"3%", "12.5%"};
    QTest::newRow("dates") << QStringList{"2024-01-05", "2023-12-31"} << true
                           << QStringList{"2023-12-31", "2024-01-05"};
    // A date with no time sorts after an earlier day's stamp and before a stamp later on the same
    // day.
    QTest::newRow("entry stamps") << QStringList{"2024-03-01 08:00:00", "2024-02-29 23:00:00",
                                                 "2024-03-01"}
                                  << true
                                  << QStringList{"2024-02-29 23:00:00", "2024-03-01",
                                                 "2024-03-01 08:00:00"};
    QTest::newRow("month keys") << QStringList{"2024-10", "2024-09", "2023-12", "2024-01"} << true
                                << QStringList{"2023-12", "2024-01", "2024-09", "2024-10"};
    QTest::newRow("times") << QStringList{"10:00:00", "09:05:00", "23:59:59", "00:00:00"} << true
                           << QStringList{"00:00:00", "09:05:00", "10:00:00", "23:59:59"};
    QTest::newRow("hex texts") << QStringList{"abd", "abc"} << true << QStringList{"abc", "abd"};
    // Negative numbers are ordered by value, so -30 comes before -5.
    QTest::newRow("signed whole numbers") << QStringList{"-5", "3", "0", "-30", "500"} << true
                                          << QStringList{"-30", "-5", "0", "3", "500"};
    QTest::newRow("signed whole numbers down") << QStringList{"-5", "3", "0", "-30", "500"} << false
                                               << QStringList{"500", "3", "0", "-5", "-30"};
    // Eleven-digit numbers are compared whole, and the last digit decides between 13800138000 and
    // 13800138001.
    QTest::newRow("phone numbers")
        << QStringList{"13912345678", "13800138000", "18612345678", "13800138001"} << true
        << QStringList{"13800138000", "13800138001", "13912345678", "18612345678"};
    QTest::newRow("signed amounts") << QStringList{"2", "-1.5", "-10.25", "0.5"} << true
                                    << QStringList{"-10.25", "-1.5", "0.5", "2"};
    // Empty cells come first in ascending order, and Latin text comes before the Chinese name.
    QTest::newRow("empty cells first")
        << QStringList{"王五", "", "abc", ""} << true << QStringList{"", "", "abc", "王五"};
    // The expected list runs in the alphabetical order of the names' pinyin readings: a, li, qian,
    // sun, wang, zhang, zhao, zhou.
    QTest::newRow("chinese names")
        << QStringList{"张三", "李四", "王五", "阿明", "赵六", "孙七", "钱多多", "周八"} << true
        << QStringList{"阿明", "李四", "钱多多", "孙七", "王五", "张三", "赵六", "周八"};
    // Beyond the first sixteen bytes, and a text before its longer continuations.
    QTest::newRow("addresses with a long common start")
        << QStringList{"北京市朝阳区建国路一号", "北京市朝阳区建国路", "北京市朝阳区建国路十号",
                       "北京市朝阳区建国门"}
        << true
        << QStringList{"北京市朝阳区建国路", "北京市朝阳区建国路十号", "北京市朝阳区建国路一号",
                       "北京市朝阳区建国门"};
    // Descending is the exact reverse of the ascending pinyin order.
    QTest::newRow("chinese names down")
        << QStringList{"李四", "张三", "阿明"} << false << QStringList{"张三", "李四", "阿明"};
}

void TestReportList::sortOrder() {
    QFETCH(QStringList, cells);
    QFETCH(bool, ascending);
    QFETCH(QStringList, expected);

    CReportList list;
    fill(list, cells);
    // The spy is made after fill, so it counts only the sorts started below.
    QSignalSpy sorted(&list, &CReportList::sorted);
    list.SortByColumn(0, ascending);
    QCOMPARE(columnTexts(list, 0), expected);
    // Column 1 came along: every row still holds its original number beside its text.
    for (int r = 0; r < list.GetItemCount(); ++r)
        QCOMPARE(cells[list.GetItemText(r, 1).toInt()], list.GetItemText(r, 0));
    // One sort emits exactly one sorted signal, carrying the column and the direction.
    QCOMPARE(sorted.size(), 1);
    QCOMPARE(sorted[0][0].toInt(), 0);
    QCOMPARE(sorted[0][1].toBool(), ascending);
    QCOMPARE(list.GetSortColumn(), 0);
    QCOMPARE(list.IsSortAscending(), ascending);
    list.SortByColumn(0, ascending); // sorting sorted rows again changes nothing
    QCOMPARE(columnTexts(list, 0), expected);
}

void TestReportList::headerClicks() {
    CReportList list;
    // The rows start as "2", "3", "1", so every sort visibly moves them.
    fill(list, {"2", "3", "1"});
    list.resize(400, 200);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QSignalSpy sorted(&list, &CReportList::sorted);

    // The first click on a column sorts it ascending, and each further click on the same column
    // turns the direction.
    clickHeader(list, 0);
    QCOMPARE(columnTexts(list, 0), QStringList({"1", "2", "3"}));
    clickHeader(list, 0);
    QCOMPARE(columnTexts(list, 0), QStringList({"3", "2", "1"}));
    clickHeader(list, 0);
    QCOMPARE(columnTexts(list, 0), QStringList({"1", "2", "3"}));
    QCOMPARE(sorted.size(), 3);
    // The second of the three signals carries false, that is, descending.
    QCOMPARE(sorted[1][1].toBool(), false);

    // An insert between the second and third click makes the third ascending again.
    clickHeader(list, 0);
    QVERIFY(!list.IsSortAscending());
    // InsertRow makes the list forget its sort (column -1), and the next click starts ascending
    // again.
    list.InsertRow(3, QStringLiteral("0"));
    list.SetCellText(3, 1, QStringLiteral("9"));
    QCOMPARE(list.GetSortColumn(), -1);
    clickHeader(list, 0);
    QCOMPARE(columnTexts(list, 0), QStringList({"0", "1", "2", "3"}));
    QVERIFY(list.IsSortAscending());

    // So does a changed cell (the next click would otherwise have gone descending);
    // and another column always starts ascending.
    QVERIFY(list.IsSortAscending());
    // Editing text, even in column 1, also forgets the sort.
    list.SetCellText(0, 1, QStringLiteral("5"));
    QCOMPARE(list.GetSortColumn(), -1);
    clickHeader(list, 0);
    QVERIFY(list.IsSortAscending());
    clickHeader(list, 0);
    // Clicking a different column sorts it ascending whatever the previous direction was.
    clickHeader(list, 1);
    QCOMPARE(list.GetSortColumn(), 1);
    QVERIFY(list.IsSortAscending());

    // An image change does not forget the sort.
    list.SetCellImage(0, 0, 1);
    QCOMPARE(list.GetSortColumn(), 1);

    // With header sorting off a click does nothing.
    list.SetHeaderSorting(false);
    const QStringList before = columnTexts(list, 0);
    // With header sorting off the rows stay where they were, and afterwards the list reports no
    // sort column.
    clickHeader(list, 0);
    QCOMPARE(columnTexts(list, 0), before);
    QCOMPARE(list.GetSortColumn(), -1);
}

void TestReportList::sortMovesWholeRows() {
    CReportList list;
    list.SetColumns(QStringLiteral("名字,100;积分数,80;ID,0"));
    const QStringList names{"赵六", "阿明", "张三", "李四", "王五"};
    for (int i = 0; i < names.size(); ++i) {
        list.InsertRow(i, names[i]);
        // (i*37)%11 gives 0, 4, 8, 1, 5 for i = 0..4. Each row gets a distinct number that can be
        // recomputed from its ID.
        list.SetCellText(i, 1, QString::number((i * 37) % 11));
        // The hidden ID column holds 100+i, so every row's original index can be recovered after
        // the sort.
        list.SetCellText(i, 2, QString::number(100 + i));
        list.SetCellImage(i, 1, i);
        // Both colours carry the original index, so a pair left behind by a move would show up as
        // a mismatch.
        list.SetCellColors(i, 1, COLORREF(0x10 + i), COLORREF(0x200000 + i));
    }
    // 张三 (ID 102) and 王五 (ID 104) selected, 张三 focused, 李四 checked.
    QVERIFY(list.SetRowStates(2, rowSelected | rowFocused));
    QVERIFY(list.SetRowStates(4, rowSelected));
    QVERIFY(list.SetRowStates(3, rowChecked));
    QSignalSpy selection(&list, &CReportList::rowSelectionChanged);

    list.SortByColumn(0, true);
    QCOMPARE(columnTexts(list, 0), QStringList({"阿明", "李四", "王五", "张三", "赵六"}));
    for (int r = 0; r < list.GetItemCount(); ++r) {
        // original is the row's position before the sort. Every other field of the row is checked
        // against the value written for that position.
        const int original = list.GetItemText(r, 2).toInt() - 100;
        QCOMPARE(list.GetItemText(r, 1), QString::number((original * 37) % 11));
        QCOMPARE(list.GetCellImage(r, 1), original);
        QCOMPARE(list.GetRowData(r)->cellTextColors[1], COLORREF(0x10 + original));
        QCOMPARE(list.GetRowData(r)->cellBackColors[1], COLORREF(0x200000 + original));
    }
    // 王五 and 张三 now sit at rows 2 and 3. The selection moved with them and is reported in
    // ascending row order.
    QCOMPARE(list.GetSelectedRows(), QList<int>({2, 3}));
    QCOMPARE(list.GetFirstSelectedRow(), 2);
    QCOMPARE(list.GetNextSelectedRow(2), 3);
    QCOMPARE(list.GetNextSelectedRow(3), -1);
    // Focus followed 张三 from row 2 to row 3.
    QCOMPARE(list.GetFocusedRow(), 3);
    QCOMPARE(list.GetItemText(list.GetFocusedRow(), 0), QStringLiteral("张三"));
    // 李四, the checked row, is now row 1. GetRowStates reports one flag of each pair:
    // selected/unselected, checked/unchecked and focused/unfocused.
    QCOMPARE(list.GetRowStates(1), RowStates(rowUnselected | rowChecked | rowUnfocused));
    QCOMPARE(list.GetRowStates(3), RowStates(rowSelected | rowUnchecked | rowFocused));
    // The sort moved two selected rows yet emits rowSelectionChanged only once.
    QCOMPARE(selection.size(), 1);
}

void TestReportList::colourPairsFollowColumns() {
    CReportList list;
    QPalette pal = list.palette();
    // These palette colours become the default pair for each cell of every row made afterwards.
    pal.setColor(QPalette::Text, QColor(0x11, 0x22, 0x33));
    pal.setColor(QPalette::Base, QColor(0xF0, 0xE0, 0xD0));
    list.setPalette(pal);

    list.SetColumns(QStringLiteral("a,50;b,50;c,50"));
    for (int i = 0; i < 3; ++i)
        list.InsertRow(i, QString::number(i));
    const ListRowData *d = list.GetRowData(0);
    // ownerData starts at 0 for a new row.
    QCOMPARE(d->ownerData, 0u);
    // COLORREF stores blue in the high byte, so QColor(0x11, 0x22, 0x33) reads back as 0x332211.
    QCOMPARE(d->cellTextColors, std::vector<COLORREF>(3, 0x332211));
    QCOMPARE(d->cellBackColors, std::vector<COLORREF>(3, 0xD0E0F0));

    // Colours read when the column is made: a later palette goes into the new pair only.
    list.SetCellColors(1, 2, 0x0000FF, 0x00FF00);
    pal.setColor(QPalette::Text, QColor(0x44, 0x55, 0x66));
    pal.setColor(QPalette::Base, QColor(0xAA, 0xBB, 0xCC));
    list.setPalette(pal);
    // The new column 1 takes its pair from the palette set just above: QColor(0x44, 0x55, 0x66)
    // gives 0x665544. The existing columns keep the old colours.
    QCOMPARE(list.AddColumn(1, QStringLiteral("new"), Qt::AlignRight, 40), 1);
    for (int r = 0; r < 3; ++r) {
        const ListRowData *row = list.GetRowData(r);
        QCOMPARE(row->cellTextColors.size(), size_t(4));
        QCOMPARE(row->cellBackColors.size(), size_t(4));
        QCOMPARE(row->cellTextColors[1], COLORREF(0x665544));
        QCOMPARE(row->cellBackColors[1], COLORREF(0xCCBBAA));
        QCOMPARE(row->cellTextColors[0], COLORREF(0x332211));
    }
    // Row 1's own pair for old column 2 moved with its column to index 3.
    QCOMPARE(list.GetRowData(1)->cellTextColors[3], COLORREF(0x0000FF));
    QCOMPARE(list.GetRowData(1)->cellBackColors[3], COLORREF(0x00FF00));
    QCOMPARE(list.GetItemText(1, 0), QStringLiteral("1"));
    QCOMPARE(list.GetItemText(1, 1), QString());

    // Removing column 0 shifts every pair down by one: the custom pair goes from 3 to 2, and "new"
    // becomes the first title.
    QVERIFY(list.RemoveColumn(0));
    QCOMPARE(list.GetRowData(1)->cellTextColors.size(), size_t(3));
    QCOMPARE(list.GetRowData(1)->cellTextColors[2], COLORREF(0x0000FF));
    QCOMPARE(list.GetColumnTitle(0), QStringLiteral("new"));

    // A new layout: rows made afterwards have exactly one pair per new column.
    list.DeleteAllColumns();
    // The rows survive DeleteAllColumns, but they now carry no colour pairs.
    QCOMPARE(list.GetRowData(0)->cellTextColors.size(), size_t(0));
    // SetColumns clears the rows, so the row inserted next is made with the three new columns.
    list.SetColumns(QStringLiteral("日期,150;总消费额,150;ID,0"));
    list.InsertRow(0, QStringLiteral("2024-01"));
    QCOMPARE(list.GetRowData(0)->cellTextColors.size(), size_t(3));
    QCOMPARE(list.GetRowData(0)->cellBackColors.size(), size_t(3));
}

void TestReportList::rowStates() {
    CReportList list;
    list.SetColumns(QStringLiteral("a;b"));
    for (int i = 0; i < 5; ++i)
        list.InsertRow(i, QString::number(i));
    // rowAny matches every row, while an empty mask matches none.
    QCOMPARE(list.CountRows(rowAny), 5);
    QCOMPARE(list.CountRows(0), 0);
    QCOMPARE(list.CountRows(rowSelected), 0);
    QCOMPARE(list.GetFirstSelectedRow(), -1);

    QVERIFY(list.SetRowStates(1, rowSelected));
    QVERIFY(list.SetRowStates(3, rowSelected | rowFocused | rowChecked));
    // A state mask of 0 changes nothing and is refused, and so is an out-of-range row.
    QVERIFY(!list.SetRowStates(2, 0));
    QVERIFY(!list.SetRowStates(7, rowSelected));
    QCOMPARE(list.GetRowStates(7), RowStates(0));
    QCOMPARE(list.CountRows(rowSelected), 2);
    QCOMPARE(list.CountRows(rowUnselected), 3);
    // The flags in a mask must all hold: only row 3 is both selected and focused, and only row 1
    // is selected but unfocused.
    QCOMPARE(list.CountRows(rowSelected | rowFocused), 1);
    QCOMPARE(list.CountRows(rowSelected | rowUnfocused), 1);
    QCOMPARE(list.CountRows(rowChecked), 1);
    // Combined with another flag, rowAny still counts every row, not only the checked one.
    QCOMPARE(list.CountRows(rowAny | rowChecked), 5);
    // Opposite flags in one mask can never both hold, so the count is 0.
    QCOMPARE(list.CountRows(rowSelected | rowUnselected), 0); // no row has both
    QCOMPARE(list.GetFirstSelectedRow(), 1);

    // The "un" flags clear each state, and with row 3 unfocused no row has focus.
    QVERIFY(list.SetRowStates(3, rowUnselected | rowUnfocused | rowUnchecked));
    QCOMPARE(list.GetRowStates(3), RowStates(rowUnselected | rowUnchecked | rowUnfocused));
    QCOMPARE(list.GetFocusedRow(), -1);

    // SelectRow with one argument replaces the selection, which leaves only row 4.
    QVERIFY(list.SelectRow(4));
    QCOMPARE(list.GetSelectedRows(), QList<int>({4}));
    // With false the earlier selection is kept; the row is added and gets the focus.
    QVERIFY(list.SelectRow(0, false));
    QCOMPARE(list.GetSelectedRows(), QList<int>({0, 4}));
    QCOMPARE(list.GetFocusedRow(), 0);
    list.ClearSelection();
    QCOMPARE(list.CountRows(rowSelected), 0);
}

void TestReportList::spaceKeyDoesNothing() {
    CReportList list;
    // Check boxes are on, so a space key that toggled checks would show up in
    // CountRows(rowChecked).
    list.SetCheckBoxes(true);
    list.SetColumns(QStringLiteral("a;b"));
    for (int i = 0; i < 3; ++i)
        list.InsertRow(i, QString::number(i));
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    list.SelectRow(1);
    list.setFocus();
    // The Down key moves the focus from row 1 to row 2, which proves the list has keyboard focus
    // before the space keys are tried.
    QTest::keyClick(&list, Qt::Key_Down);
    QCOMPARE(list.GetFocusedRow(), 2); // keys reach the list ...
    list.SelectRow(1);
    // Space is tried plain, with Ctrl, and sent straight to the viewport.
    QTest::keyClick(&list, Qt::Key_Space);
    QTest::keyClick(&list, Qt::Key_Space, Qt::ControlModifier);
    QTest::keyClick(list.viewport(), Qt::Key_Space);
    QCOMPARE(list.GetSelectedRows(), QList<int>({1})); // ... but the space key changes nothing
    QCOMPARE(list.GetFocusedRow(), 1);
    QCOMPARE(list.CountRows(rowChecked), 0);
}

void TestReportList::mouseSignals() {
    CReportList list;
    list.SetColumns(QStringLiteral("a,100;b,100"));
    for (int i = 0; i < 3; ++i)
        list.InsertRow(i, QString::number(i));
    list.resize(300, 300);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QSignalSpy clicked(&list, &CReportList::rowClicked);
    QSignalSpy right(&list, &CReportList::rowRightClicked);
    QSignalSpy doubled(&list, &CReportList::rowDoubleClicked);
    QSignalSpy selection(&list, &CReportList::rowSelectionChanged);

    // The centre of row 1's second cell. Any column of the row should report row 1.
    const QRect row1 = list.visualRect(list.model()->index(1, 1));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, row1.center());
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked[0][0].toInt(), 1);
    QCOMPARE(list.GetFirstSelectedRow(), 1);
    // At least one selection signal is required, not exactly one.
    QVERIFY(selection.size() >= 1);

    QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, row1.center());
    QCOMPARE(doubled.size(), 1);
    QCOMPARE(doubled[0][0].toInt(), 1);

    // A right click sends the row and the place for a menu; below the rows it sends -1.
    const QRect row2 = list.visualRect(list.model()->index(2, 0));
    // The context-menu event is built by hand with both the local and the global point. The signal
    // must carry the global one, ready for placing a popup menu.
    QContextMenuEvent onRow(QContextMenuEvent::Mouse, row2.center(),
                            list.viewport()->mapToGlobal(row2.center()));
    QApplication::sendEvent(list.viewport(), &onRow);
    QCOMPARE(right.size(), 1);
    QCOMPARE(right[0][0].toInt(), 2);
    QCOMPARE(right[0][1].toPoint(), list.viewport()->mapToGlobal(row2.center()));
    // 40 pixels below the last of three rows lies inside the 300-pixel viewport but on no row.
    const QPoint empty(50, row2.bottom() + 40);
    QContextMenuEvent below(QContextMenuEvent::Mouse, empty, list.viewport()->mapToGlobal(empty));
    QApplication::sendEvent(list.viewport(), &below);
    QCOMPARE(right.size(), 2);
    QCOMPARE(right[1][0].toInt(), -1);
}

void TestReportList::paintsCellColoursAndImages() {
    CReportList list;
    // The third field 2 right-aligns the amount column.
    list.SetColumns(QStringLiteral("名字,120;金额,80,2;ID,0"));
    QPixmap red(32, 32);
    red.fill(QColor(0xE0, 0x10, 0x10));
    list.SetSmallImageList(CImageList(QSize(32, 32), {QIcon(red)}));
    for (int i = 0; i < 3; ++i) {
        list.InsertRow(i, QStringLiteral("客户%1").arg(i));
        list.SetCellText(i, 1, QString::number(i * 100));
    }
    list.SetCellImage(1, 0, 0);
    // 0x00FFFF has full red and green in COLORREF order, which draws yellow.
    list.SetCellColors(2, 1, 0x000000, 0x00FFFF); // yellow background
    list.resize(260, 220);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));

    // The icon size sets the row height.
    QVERIFY(list.rowHeight(0) >= 36);

    const QImage shot = list.viewport()->grab().toImage();
    const QRect yellowCell = list.visualRect(list.model()->index(2, 1));
    // Sampling 2 pixels inside the cell's corner avoids the grid lines.
    QCOMPARE(QColor(shot.pixel(yellowCell.left() + 2, yellowCell.top() + 2)),
             QColor(0xFF, 0xFF, 0x00));
    const QRect plainCell = list.visualRect(list.model()->index(0, 1));
    QCOMPARE(QColor(shot.pixel(plainCell.left() + 2, plainCell.top() + 2)),
             list.palette().color(QPalette::Base));
    // The image of row 1 is drawn at the left of its first cell; row 0 has none.
    const QRect imageCell = list.visualRect(list.model()->index(1, 0));
    bool redFound = false, redInRow0 = false;
    const QRect row0 = list.visualRect(list.model()->index(0, 0));
    // A 44-pixel scan along each row's middle covers the 32-pixel image at the left of the first
    // cell.
    for (int x = imageCell.left(); x < imageCell.left() + 44; ++x) {
        if (QColor(shot.pixel(x, imageCell.center().y())) == QColor(0xE0, 0x10, 0x10))
            redFound = true;
        if (QColor(shot.pixel(x, row0.center().y())) == QColor(0xE0, 0x10, 0x10))
            redInRow0 = true;
    }
    QVERIFY(redFound);
    QVERIFY(!redInRow0);

    // Removing the image list gives the text rows back their own height.
    const CImageList previous = list.SetSmallImageList(CImageList());
    QCOMPARE(previous.GetImageCount(), 1);
    QVERIFY(list.rowHeight(0) < 36);
}

// Rows are kept in shared buffers: whatever is edited, inserted, deleted, or moved by
// column changes, every cell must read back what was last written to it (checked against
// a plain copy). Enough long texts are rewritten for the buffers to be compacted.
void TestReportList::compactRowsKeepEveryText() {
    CReportList list;
    list.SetColumns(QStringLiteral("a,50;b,50;c,50"));
    QList<QStringList> shadow;
    // When i % 100 == 50 the row goes to i/2 (i = 50 goes to row 25). All other rows are appended,
    // so 3000 rows are made in all.
    for (int i = 0; i < 3000; ++i) {
        const QString a = QString::number(i), b = QStringLiteral("名%1").arg(i);
        // Only two texts are given, so column 2 of each appended row stays empty.
        const QStringView cells[] = {a, b};
        if (i % 100 == 50) {
            QCOMPARE(list.InsertRow(i / 2, a), i / 2); // into the middle
            QVERIFY(list.SetCellText(i / 2, 1, b));
            shadow.insert(i / 2, {a, b, QString()});
        } else {
            // Before this append the list holds exactly i rows, so the new row's index is i.
            QCOMPARE(list.AppendRow(cells), i);
            shadow.append({a, b, QString()});
        }
    }
    const QString huge(40000, QChar(u'长')); // longer than a one-unit length
    quint32 seed = 7;
    // A fixed-seed linear congruential sequence, with its low 8 bits dropped, picks the same cells
    // on every run, so a failure can be repeated.
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % quint32(n));
    };
    for (int k = 0; k < 400; ++k) {
        const int row = next(int(shadow.size())), column = next(3);
        // k = 0, 50, 100 … write the 40000-character text; other multiples of 7 write an empty
        // text. The rest write 5000+k copies of one letter.
        const QString text = k % 50 == 0  ? huge
                             : k % 7 == 0 ? QString()
                                          : QString(5000 + k, QChar(u'a' + k % 26));
        QVERIFY(list.SetCellText(row, column, text));
        shadow[row][column] = text;
        // Rows are deleted at k = 0, 90, 180, 270 and 360, which leaves 2995 rows.
        if (k % 90 == 0) {
            QVERIFY(list.DeleteRow(row));
            shadow.removeAt(row);
        }
    }
    // The shadow copy gets the same empty column at index 1, and then the same removal of column
    // 0.
    QCOMPARE(list.AddColumn(1, QStringLiteral("new")), 1);
    for (QStringList &r : shadow)
        r.insert(1, QString());
    QVERIFY(list.SetCellText(5, 1, QStringLiteral("x")));
    shadow[5][1] = QStringLiteral("x");
    QVERIFY(list.RemoveColumn(0));
    for (QStringList &r : shadow)
        r.removeFirst();

    QCOMPARE(list.GetItemCount(), shadow.size());
    // Every cell is compared, and the first difference fails with its row and column.
    for (int r = 0; r < shadow.size(); ++r)
        for (int c = 0; c < 3; ++c)
            if (list.GetItemText(r, c) != shadow[r][c])
                QFAIL(qPrintable(QStringLiteral("row %1 column %2 differs").arg(r).arg(c)));
    QCOMPARE(list.DeleteAllRows(), int(shadow.size()));
    QCOMPARE(list.GetItemCount(), 0);
    // The model the view reads is emptied too, not only the row store.
    QCOMPARE(list.model()->rowCount(), 0);
}

void TestReportList::appendRowIsAWholeRow() {
    CReportList list;
    const QStringView none[] = {u"x"};
    // With no columns AppendRow returns -1.
    QCOMPARE(list.AppendRow(none), -1); // no columns
    list.SetColumns(QStringLiteral("名字,100;积分数,80;ID,0"));
    list.resize(300, 200);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    // One sorted row is set up so that the next line can show AppendRow dropping the sort.
    list.InsertRow(0, QStringLiteral("2"));
    list.SortByColumn(0, true);
    QCOMPARE(list.GetSortColumn(), 0);

    // Four texts are given for three columns; the fourth is ignored.
    const QStringView texts[] = {u"张三", u"120", u"7", u"ignored"};
    // Images are given for columns 0 and 1 only, so column 2 keeps -1.
    const int images[] = {0, 2};
    QCOMPARE(list.AppendRow(texts, images), 1);
    QCOMPARE(list.GetSortColumn(), -1); // forgets the sort like InsertRow
    const QStringView shortRow[] = {u"李四"};
    // A one-text row with images gets empty texts in columns 1 and 2 but still takes both images.
    QCOMPARE(list.AppendRow(shortRow, images), 2);
    QCOMPARE(list.AppendRow(shortRow), 3);
    // Row 0 came from InsertRow, which writes only column 0, so its other cells are empty.
    QCOMPARE(columnTexts(list, 1), QStringList({"", "120", "", ""}));
    QCOMPARE(columnTexts(list, 2), QStringList({"", "7", "", ""}));
    QCOMPARE(list.GetCellImage(1, 0), 0);
    QCOMPARE(list.GetCellImage(1, 1), 2);
    QCOMPARE(list.GetCellImage(1, 2), -1);
    QCOMPARE(list.GetCellImage(2, 1), 2);
    QCOMPARE(list.GetCellImage(3, 1), -1);
    // Rows share their image set until one of them gets its own.
    QVERIFY(list.SetCellImage(2, 1, 4));
    QCOMPARE(list.GetCellImage(2, 1), 4);
    QCOMPARE(list.GetCellImage(1, 1), 2);
    QCOMPARE(list.GetRowData(1)->cellTextColors.size(), size_t(3));
    QVERIFY(list.SetCellColors(1, 2, 0x0000FF, 0x00FF00));
    QCOMPARE(list.GetRowData(1)->cellBackColors[2], COLORREF(0x00FF00));
    // Setting row 1's colours leaves row 2 with the same default as row 0.
    QCOMPARE(list.GetRowData(2)->cellBackColors[2], list.GetRowData(0)->cellBackColors[2]);
    // The view learns of appended rows when control returns to the event loop.
    QTRY_COMPARE(list.model()->rowCount(), 4);
    // Once the model has caught up, the appended row can be selected.
    QVERIFY(list.SelectRow(3));
    QCOMPARE(list.GetFirstSelectedRow(), 3);
}

// A header click on a long list sorts on a thread of its own; the window applies the
// order when it is done, unless the rows changed meanwhile.
void TestReportList::sortInBackground() {
    // Lowering the threshold to 100 makes a click on the 2000-row list sort in the background. The
    // scope guard puts 50000 back even when a check returns early.
    CReportList::SetBackgroundSortRows(100);
    auto restore = qScopeGuard([] { CReportList::SetBackgroundSortRows(50000); });
    const QStringList names{"张三", "李四", "王五", "阿明", "赵六", "孙七", "钱多多", "周八"};
    // reference holds the same rows and is sorted synchronously, giving the expected order.
    CReportList list, reference;
    for (CReportList *l : {&list, &reference}) {
        l->SetColumns(QStringLiteral("名字,100;序号,60"));
        for (int i = 0; i < 2000; ++i) {
            // The name index cycles with i % 8 and the suffix with i % 37, so there are 296
            // distinct names, each repeated six or seven times. That is why only the name column
            // is compared with the reference.
            const QString name = names[(i * 5) % names.size()] + QString::number(i % 37);
            const QString number = QString::number(i);
            const QStringView cells[] = {name, number};
            l->AppendRow(cells);
        }
    }
    list.resize(400, 300);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    // The serial number of the selected row is kept, so the test can check that selection and
    // focus follow that row through the sort.
    QVERIFY(list.SelectRow(1234));
    const QString selected = list.GetItemText(1234, 1);
    QSignalSpy sorted(&list, &CReportList::sorted);

    clickHeader(list, 0);
    // The click returns while the sort is still running.
    QVERIFY(list.IsSorting());
    // sorted arrives when the window applies the order; the wait gives it up to 10 seconds.
    QVERIFY(sorted.wait(10000));
    QVERIFY(!list.IsSorting());
    reference.SortByColumn(0, true);
    QCOMPARE(columnTexts(list, 0), columnTexts(reference, 0));
    QCOMPARE(list.GetSortColumn(), 0);
    QCOMPARE(list.GetItemText(list.GetFirstSelectedRow(), 1), selected);
    QCOMPARE(list.GetItemText(list.GetFocusedRow(), 1), selected);

    // The same header again: descending.
    clickHeader(list, 0);
    QVERIFY(sorted.wait(10000));
    QVERIFY(!list.IsSortAscending());
    // The first row of the descending order must equal the last row of the ascending reference.
    QCOMPARE(list.GetItemText(0, 0), reference.GetItemText(reference.GetItemCount() - 1, 0));

    // A row changed before the order arrives: the order is thrown away.
    const QStringList before = columnTexts(list, 1);
    // Column 1 is clicked and a cell is edited before the background order arrives.
    clickHeader(list, 1);
    list.SetCellText(0, 0, QStringLiteral("改"));
    // qWait(50) gives a late order time to be applied. The list must stay as it was, with no sort
    // column and no third signal.
    QTRY_VERIFY(!list.IsSorting());
    QTest::qWait(50);
    QCOMPARE(columnTexts(list, 1), before);
    QCOMPARE(list.GetSortColumn(), -1);
    QCOMPARE(sorted.size(), 2);
}

// While the owner fills the list, header clicks wait for the last row.
void TestReportList::clicksWaitForFilling() {
    CReportList list;
    fill(list, {"2", "3", "1"});
    list.resize(400, 200);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    // While filling is on, header clicks are only recorded.
    list.SetFilling(true);
    clickHeader(list, 0);
    clickHeader(list, 0); // the second click turns the first: descending
    // Nothing has moved yet.
    QCOMPARE(columnTexts(list, 0), QStringList({"2", "3", "1"}));
    list.InsertRow(3, QStringLiteral("4"));
    // Ending the fill applies the recorded descending sort, including the row inserted meanwhile.
    list.SetFilling(false);
    QCOMPARE(columnTexts(list, 0), QStringList({"4", "3", "2", "1"}));
    QCOMPARE(list.GetSortColumn(), 0);
    QVERIFY(!list.IsSortAscending());

    // A clear (a new query) forgets the click.
    list.SetFilling(true);
    clickHeader(list, 1);
    // DeleteAllRows drops the recorded click, so after the fill the rows keep their inserted order
    // and no column is sorted.
    list.DeleteAllRows();
    list.InsertRow(0, QStringLiteral("b"));
    list.InsertRow(1, QStringLiteral("a"));
    list.SetFilling(false);
    QCOMPARE(columnTexts(list, 0), QStringList({"b", "a"}));
    QCOMPARE(list.GetSortColumn(), -1);
}

#include "tst_reportlist.moc"

// Returns the number of failed test functions, which main adds to the popup menu's count.
int runReportListTests(int argc, char **argv) {
    TestReportList t;
    return QTest::qExec(&t, argc, argv);
}
