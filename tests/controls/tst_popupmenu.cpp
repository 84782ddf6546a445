// The popup menu: item sizes, the pixels of a drawn menu (selection bar, icon square,
// separator, side bar), the chosen command, and ownership of the item records.

#include "controls/PopupMenu.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

const QColor kSelected(0x66, 0x99, 0xFF); // 0xFF9966 as 0x00BBGGRR
const QColor kIconRed(0xD0, 0x20, 0x20);

QIcon solidIcon(const QColor &c) {
    QPixmap pm(32, 32);
    pm.fill(c);
    return QIcon(pm);
}

// Records that count their destruction.
int g_destroyed = 0;
struct CountedItem : CPopupMenuItem {
    using CPopupMenuItem::CPopupMenuItem;
    ~CountedItem() override { ++g_destroyed; }
};

// The program's tray menu shape: side bar, two items, a separator, one item.
void buildTrayMenu(CPopupMenu &menu) {
    menu.SetSelectedBackground(0xFF9966);
    menu.SetBackground(0xF0F0F0);
    menu.AddSideBar(new CPopupMenuItem(0, QStringLiteral("青禾积分"), QIcon(), 24));
    menu.AppendODMenu(new CPopupMenuItem(101, QStringLiteral("打开"), solidIcon(kIconRed), 32));
    menu.AppendODMenu(new CPopupMenuItem(102, QStringLiteral("设置"), solidIcon(kIconRed), 32));
    menu.AppendSeparator();
    menu.AppendODMenu(new CPopupMenuItem(103, QStringLiteral("退出"), QIcon(), 32));
}

bool near(const QColor &a, const QColor &b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestPopupMenu : public QObject {
    Q_OBJECT
private slots:
    void colourValues();
    void itemSizes_data();
    void itemSizes();
    void layoutWithSideBar();
    void renderedPixels();
    void gradientBitmap();
    void chosenCommand();
    void recordsBelongToTheMenu();
};

void TestPopupMenu::colourValues() {
    QCOMPARE(ColorFromRef(0xFF9966), kSelected);
    QCOMPARE(RefFromColor(kSelected), COLORREF(0xFF9966));
    CPopupMenu menu;
    menu.SetSelectedBackground(0xFF9966);
    QCOMPARE(menu.GetSelectedBackground(), COLORREF(0xFF9966));
}

void TestPopupMenu::itemSizes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("icon");

    QTest::newRow("32-pixel icon, short text") << "导出" << 32 << true;
    QTest::newRow("32-pixel item without icon") << "删除此记录(&D)" << 32 << false;
    QTest::newRow("16-pixel icon") << "Export to Excel" << 16 << true;
}

void TestPopupMenu::itemSizes() {
    QFETCH(QString, text);
    QFETCH(int, size);
    QFETCH(bool, icon);

    CPopupMenu menu;
    QAction *item = menu.AppendODMenu(text, 7, icon ? solidIcon(kIconRed) : QIcon(), size);
    QAction *separator = menu.AppendSeparator();
    QFont bold = menu.MenuFont();
    bold.setWeight(QFont::Bold);
    const QSize textSize = QFontMetrics(bold).size(Qt::TextSingleLine | Qt::TextShowMnemonic, text);

    const QRect r = menu.actionGeometry(item);
    QCOMPARE(r.height(), std::max(textSize.height(), size + 4));
    if (size == 32)
        QCOMPARE(r.height(), 36);
    QCOMPARE(r.width(), textSize.width() + 2 * size + 12);
    QCOMPARE(menu.actionGeometry(separator).height(), CPopupMenu::CheckMarkHeight() / 2);
    QCOMPARE(menu.actionGeometry(separator).width(), r.width());
    QCOMPARE(menu.GetItem(item)->command, 7);
    QCOMPARE(item->data().toInt(), 7);
}

void TestPopupMenu::layoutWithSideBar() {
    CPopupMenu menu;
    buildTrayMenu(menu);
    const QList<QAction *> actions = menu.actions();
    QCOMPARE(actions.size(), 4); // the side bar is not an item
    const int fw = CPopupMenu::kFrameWidth;
    int y = fw;
    for (QAction *a : actions) {
        const QRect r = menu.actionGeometry(a);
        QCOMPARE(r.left(), fw + 24); // every item right of the 24-pixel side bar
        QCOMPARE(r.top(), y);        // one column, top to bottom
        y += r.height();
    }
    QCOMPARE(menu.sizeHint().height(), y + fw);
}

void TestPopupMenu::renderedPixels() {
    CPopupMenu menu;
    buildTrayMenu(menu);
    menu.popup(QPoint(200, 200));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    const QList<QAction *> actions = menu.actions();
    menu.setActiveAction(actions[1]); // "设置" selected
    QCoreApplication::processEvents();
    const QImage img = menu.grab().toImage();
    const QColor background(0xF0, 0xF0, 0xF0);
    auto at = [&img](int x, int y) { return QColor(img.pixel(x, y)); };

    // Selected item: the bar in the selected colour right of the icon square ...
    const QRect sel = menu.actionGeometry(actions[1]);
    QCOMPARE(sel.height(), 36);
    QCOMPARE(at(sel.right() - 3, sel.top() + 3), kSelected);
    QCOMPARE(at(sel.left() + 36 + 1, sel.bottom() - 1), kSelected);
    // ... its icon square keeps the menu colour inside a raised frame, the icon 32x32 in it.
    QCOMPARE(at(sel.left(), sel.top() + 10), QColor(Qt::white));             // light left edge
    QCOMPARE(at(sel.left() + 10, sel.top()), QColor(Qt::white));             // light top edge
    QCOMPARE(at(sel.left() + 35, sel.top() + 10), QColor(0x80, 0x80, 0x80)); // dark right edge
    QCOMPARE(at(sel.left() + 10, sel.top() + 35), QColor(0x80, 0x80, 0x80)); // dark bottom edge
    QCOMPARE(at(sel.left() + 1, sel.top() + 1), background);
    QCOMPARE(at(sel.left() + 2, sel.top() + 2), kIconRed);
    QCOMPARE(at(sel.left() + 33, sel.top() + 33), kIconRed);
    QCOMPARE(at(sel.left() + 34, sel.top() + 34), background);

    // An unselected item: menu colour everywhere, its icon square without a frame.
    const QRect plain = menu.actionGeometry(actions[0]);
    QCOMPARE(at(plain.right() - 3, plain.top() + 3), background);
    QCOMPARE(at(plain.left(), plain.top() + 10), background);
    QCOMPARE(at(plain.left() + 2, plain.top() + 2), kIconRed);

    // The separator: half a check-mark cell high, an etched line across its middle.
    const QRect sep = menu.actionGeometry(actions[2]);
    QCOMPARE(sep.height(), 8);
    const int mid = sep.top() + sep.height() / 2;
    const QColor shadow = at(sep.center().x(), mid - 1);
    QVERIFY2(shadow.lightness() < background.lightness() - 20, qPrintable(shadow.name()));
    QVERIFY(at(sep.center().x(), mid).lightness() >= background.lightness());
    QCOMPARE(at(sep.center().x(), sep.top()), background);
    QCOMPARE(at(sep.center().x(), sep.bottom()), background);

    // The side bar: full height, blue 0xC0 at the bottom fading to black at the top,
    // with the name in white reading upward from the bottom.
    const int fw = CPopupMenu::kFrameWidth;
    const int top = fw, bottom = img.height() - fw - 1;
    const QColor low = at(fw + 22, bottom), high = at(fw + 22, top);
    QVERIFY2(near(low, QColor(0, 0, 0xC0)), qPrintable(low.name()));
    QVERIFY2(near(high, QColor(0, 0, 0)), qPrintable(high.name()));
    int previousBlue = 256;
    for (int y = bottom; y >= top; y -= 8) {
        const int blue = at(fw + 22, y).blue();
        QVERIFY(blue <= previousBlue);
        previousBlue = blue;
    }
    int whiteLow = 0, whiteHigh = 0;
    for (int y = top; y <= bottom; ++y) {
        for (int x = fw; x < fw + 24; ++x) {
            const QColor c = at(x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200)
                (y > (top + bottom) / 2 ? whiteLow : whiteHigh)++;
        }
    }
    QVERIFY2(whiteLow > 20, "the name starts near the bottom");
    // The bar ends where the items begin.
    QVERIFY(at(fw + 23, plain.top() + 3).lightness() < 60);
    QCOMPARE(at(fw + 24, plain.top() + 3), background);
    menu.close();
}

void TestPopupMenu::gradientBitmap() {
    const QImage g = CPopupMenu::CreateGradientBitmap(0xC00000, 0x000000, 10, 300, 256);
    QCOMPARE(g.size(), QSize(10, 300));
    QCOMPARE(QColor(g.pixel(0, 299)), QColor(0, 0, 0xC0)); // bottom row: the first colour
    QCOMPARE(QColor(g.pixel(9, 0)), QColor(0, 0, 0));      // top row: the last colour
    // Row y from the bottom takes entry round(256 * y / 300); entry i = 0xC0 - 0xC0 * i / 255.
    const int y = 150;
    const int entry = int(std::lround(256.0 * y / 300));
    QCOMPARE(QColor(g.pixel(5, 299 - y)).blue(), int(0xC0 - std::lround(0xC0 * entry / 255.0)));
    // More steps than 256 are cut to 256; a single step is one colour.
    const QImage one = CPopupMenu::CreateGradientBitmap(0x0000FF, 0x00FF00, 2, 4, 1);
    QCOMPARE(QColor(one.pixel(0, 0)), QColor(0xFF, 0, 0));
    QCOMPARE(QColor(one.pixel(1, 3)), QColor(0xFF, 0, 0));
    QVERIFY(CPopupMenu::CreateGradientBitmap(0, 0, 0, 5, 256).isNull());
}

void TestPopupMenu::chosenCommand() {
    CPopupMenu menu;
    buildTrayMenu(menu);
    QSignalSpy chosen(&menu, &CPopupMenu::commandChosen);
    // Keyboard: down twice (打开, 设置), Enter.
    QTimer::singleShot(50, &menu, [&menu] {
        QTest::keyClick(&menu, Qt::Key_Down);
        QTest::keyClick(&menu, Qt::Key_Down);
        QTest::keyClick(&menu, Qt::Key_Return);
    });
    QCOMPARE(menu.TrackPopupMenu(QPoint(100, 100), nullptr), 102);
    QCOMPARE(chosen.size(), 1);
    QCOMPARE(chosen[0][0].toInt(), 102);

    // Closed without a choice: 0 and no signal.
    QTimer::singleShot(50, &menu, [&menu] { QTest::keyClick(&menu, Qt::Key_Escape); });
    QCOMPARE(menu.TrackPopupMenu(QPoint(100, 100), nullptr), 0);
    QCOMPARE(chosen.size(), 1);
}

void TestPopupMenu::recordsBelongToTheMenu() {
    g_destroyed = 0;
    auto *menu = new CPopupMenu;
    menu->AddSideBar(new CountedItem(0, QStringLiteral("bar"), QIcon(), 24));
    menu->AppendODMenu(new CountedItem(1, QStringLiteral("a"), solidIcon(Qt::blue)));
    menu->AppendODMenu(new CountedItem(2, QStringLiteral("b"), solidIcon(Qt::green)));
    menu->AppendSeparator();
    QCOMPARE(g_destroyed, 0);
    delete menu;
    QCOMPARE(g_destroyed, 3);

    // Clear frees them too, and the menu can be filled again.
    g_destroyed = 0;
    CPopupMenu again;
    again.AppendODMenu(new CountedItem(1, QStringLiteral("a")));
    again.Clear();
    QCOMPARE(g_destroyed, 1);
    QVERIFY(again.actions().isEmpty());
    QCOMPARE(again.GetSideBar(), nullptr);
    again.AppendODMenu(QStringLiteral("b"), 5);
    QCOMPARE(again.actions().size(), 1);
}

#include "tst_popupmenu.moc"

int runPopupMenuTests(int argc, char **argv) {
    TestPopupMenu t;
    return QTest::qExec(&t, argc, argv);
}
