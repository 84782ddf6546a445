// The program's resources: every icon and bitmap number the program uses resolves to an
// image that loads (list images sharp at 24x24), the skin parses and leaves the widgets
// working, and the user guide is there.
#include "res/Icons.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Share of pixels that are not (almost) transparent.
double coverage(const QImage &img) {
    const QImage a = img.convertToFormat(QImage::Format_ARGB32);
    qint64 opaque = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (qAlpha(a.pixel(x, y)) > 32)
                ++opaque;
    return double(opaque) / double(a.width() * a.height());
}

QString readSkin() {
    QFile f(QStringLiteral(":/skin.qss"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

} // namespace

class TestRes : public QObject {
    Q_OBJECT
private slots:
    void resource_data();
    void resource();
    void unknownNumber();
    void tableHasNoStrays();
    void skinParsesAndKeepsWidgets();
    void chartScrollBarStandsOut();
    void userGuide();
};

void TestRes::resource_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("listImage"); // shown in a list's 24x24 image list
    // Every number the program shows, with where it shows it.
    QTest::newRow("128 program icon") << 128 << false;
    QTest::newRow("131 login") << 131 << false;
    QTest::newRow("133 customer row") << 133 << true;
    QTest::newRow("135 banner") << 135 << false;
    QTest::newRow("142 purchase") << 142 << true;
    QTest::newRow("143 delete") << 143 << false;
    QTest::newRow("144 modify customer") << 144 << false;
    QTest::newRow("145 redeem") << 145 << true;
    QTest::newRow("147 new customer") << 147 << false;
    QTest::newRow("149 settings") << 149 << false;
    QTest::newRow("150 exit") << 150 << false;
    QTest::newRow("151 customer info") << 151 << false;
    QTest::newRow("152 statistics") << 152 << false;
    QTest::newRow("163 profit") << 163 << true;
    QTest::newRow("164 phone") << 164 << true;
    QTest::newRow("165 consumption") << 165 << true;
    QTest::newRow("166 cost") << 166 << true;
    QTest::newRow("167 points") << 167 << true;
    QTest::newRow("168 export") << 168 << false;
    QTest::newRow("170 statistics row") << 170 << true;
    QTest::newRow("174 back to main window") << 174 << false;
    QTest::newRow("175 help") << 175 << false;
    QTest::newRow("176 backup") << 176 << false;
    QTest::newRow("177 query button") << int(Icons::kQueryIcon) << false;
}

void TestRes::resource() {
    QFETCH(int, id);
    QFETCH(bool, listImage);
    const QString path = Icons::path(id);
    QVERIFY2(!path.isEmpty(), "no file for this number");
    const QImage file(path);
    QVERIFY2(!file.isNull(), qPrintable(path));

    if (Icons::isBitmap(id)) {
        // The banner: a wide picture, opaque, and the same through bitmap().
        QVERIFY(file.width() >= 300 && file.width() >= 3 * file.height());
        QVERIFY(coverage(file) > 0.95);
        QCOMPARE(Icons::bitmap(id).size(), file.size());
        return;
    }
    // An icon with drawn sizes for menus (32), dialogs (48) and lists (24, 16).
    const QIcon icon = Icons::icon(id);
    QVERIFY(!icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (int s : {16, 24, 32, 48})
        QVERIFY2(sizes.contains(QSize(s, s)), qPrintable(QString::number(s)));
    QVERIFY(file.width() >= 48 && file.width() == file.height());
    for (int s : {16, 24, 32, 48}) {
        const QPixmap pm = icon.pixmap(s, s);
        QCOMPARE(pm.size(), QSize(s, s));
        QVERIFY2(coverage(pm.toImage()) > 0.2, qPrintable(QString::number(s)));
    }
    if (listImage) {
        // Drawn for 24 pixels, not scaled down from a larger image: the 24 pixel file
        // is there on its own, with a transparent background and a solid figure.
        const QImage img(Icons::path(id, 24));
        QCOMPARE(img.size(), QSize(24, 24));
        QVERIFY(img.hasAlphaChannel());
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
        const double c = coverage(img);
        QVERIFY2(c > 0.25 && c < 0.95, qPrintable(QString::number(c)));
    }
}

void TestRes::unknownNumber() {
    for (int id : {0, -1, 129, 137, 999}) {
        QVERIFY(Icons::path(id).isEmpty());
        QVERIFY(Icons::icon(id).isNull());
        QVERIFY(Icons::bitmap(id).isNull());
    }
}

void TestRes::tableHasNoStrays() {
    // Every entry of the table loads, including any added later.
    const QList<int> ids = Icons::ids();
    QVERIFY(ids.size() >= 24);
    for (int id : ids)
        QVERIFY2(!QImage(Icons::path(id)).isNull(), qPrintable(QString::number(id)));
}

void TestRes::skinParsesAndKeepsWidgets() {
    const QString skin = readSkin();
    QVERIFY(!skin.isEmpty());
    // A style sheet that does not parse is reported as a warning when it is applied.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("(?i)style ?sheet")));
    qApp->setStyleSheet(skin);

    QWidget w;
    auto *layout = new QVBoxLayout(&w);
    auto *group = new QGroupBox(QStringLiteral("当前客户信息"), &w);
    auto *gl = new QVBoxLayout(group);
    auto *edit = new QLineEdit(QStringLiteral("张三"), group);
    auto *readOnly = new QLineEdit(QStringLiteral("13800000000"), group);
    readOnly->setReadOnly(true);
    auto *combo = new QComboBox(group);
    combo->addItems({QStringLiteral("男"), QStringLiteral("女")});
    gl->addWidget(new QLabel(QStringLiteral("名字:"), group));
    gl->addWidget(edit);
    gl->addWidget(readOnly);
    gl->addWidget(combo);
    gl->addWidget(new QRadioButton(QStringLiteral("消费购买"), group));
    gl->addWidget(new QCheckBox(QStringLiteral("连续新增"), group));
    auto *ok = new QPushButton(QStringLiteral("确定"), &w);
    auto *off = new QPushButton(QStringLiteral("删除"), &w);
    off->setEnabled(false);
    QStandardItemModel model(3, 2);
    model.setHorizontalHeaderLabels({QStringLiteral("名字"), QStringLiteral("积分数")});
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            model.setItem(r, c, new QStandardItem(QStringLiteral("x")));
    // A list owner's own cell colour must survive the skin.
    model.item(1, 0)->setBackground(QColor(255, 0, 0));
    auto *table = new QTableView(&w);
    table->setModel(&model);
    table->setSortingEnabled(true);
    table->sortByColumn(1, Qt::AscendingOrder);
    layout->addWidget(group);
    layout->addWidget(ok);
    layout->addWidget(off);
    layout->addWidget(table);
    w.resize(400, 500);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    const QImage shot = w.grab().toImage();
    QVERIFY(!shot.isNull());
    // PK_SKIN_SHOT=file.png keeps the picture, to look at the skin by eye.
    if (qEnvironmentVariableIsSet("PK_SKIN_SHOT"))
        shot.save(qEnvironmentVariable("PK_SKIN_SHOT"));
    // The styled widgets still have room for their text.
    QVERIFY(ok->sizeHint().height() >= 22);
    QVERIFY(edit->sizeHint().height() >= 18);
    QVERIFY(combo->sizeHint().height() >= 18);
    // The coloured cell is drawn in its own colour.
    const QRect cell = table->visualRect(model.index(1, 0));
    const QPoint inCell = table->viewport()->mapTo(&w, cell.center() + QPoint(cell.width() / 3, 0));
    QCOMPARE(QColor(shot.pixel(inCell)), QColor(255, 0, 0));
    // A disabled button looks different from an enabled one.
    QVERIFY(ok->grab().toImage() != off->grab().toImage());
    qApp->setStyleSheet(QString());
}

void TestRes::userGuide() {
    const QString path =
        qEnvironmentVariable("PK_SOURCE_DIR") + QStringLiteral("/src/res/help/pointguide.html");
    QFile f(path);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
    const QString html = QString::fromUtf8(f.readAll());
    QVERIFY(html.contains(QStringLiteral("charset=\"utf-8\"")));
    // The topics a shop owner looks for.
    for (const char *topic : {"登录", "默认密码", "新增一个客户", "消费购买", "退现返还",
                              "积分兑换", "赠送积分", "数据统计", "导出到EXCEL文件", "备份", "恢复",
                              "自动备份", "积分率", "导入客户资料", "期初积分"})
        QVERIFY2(html.contains(QString::fromUtf8(topic)), topic);
}

// The chart's scroll bar: its handle stands out from its groove and from the chart's
// light background, so that one sees there is more to the right.
void TestRes::chartScrollBarStandsOut() {
    const QString skin = readSkin();
    QVERIFY(!skin.isEmpty());
    qApp->setStyleSheet(skin);
    QWidget chart;
    chart.resize(400, 40);
    auto *bar = new QScrollBar(Qt::Horizontal, &chart);
    bar->setObjectName(QStringLiteral("chartScrollBar"));
    bar->setRange(0, 1000);
    bar->setPageStep(200);
    bar->setGeometry(0, 40 - bar->sizeHint().height(), 400, bar->sizeHint().height());
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    const QImage shot = bar->grab().toImage();
    if (qEnvironmentVariableIsSet("PK_SCROLLBAR_SHOT"))
        shot.save(qEnvironmentVariable("PK_SCROLLBAR_SHOT"));
    const int y = shot.height() / 2;
    const int handle = qGray(shot.pixel(20, y));                // the handle, at the start
    const int groove = qGray(shot.pixel(shot.width() - 20, y)); // the rest of the way
    QVERIFY2(groove - handle >= 80,
             qPrintable(QStringLiteral("handle %1, groove %2").arg(handle).arg(groove)));
    // The chart's paper is a light cream (#fffff0).
    QVERIFY2(qGray(QColor(0xfffff0).rgb()) - handle >= 80, qPrintable(QString::number(handle)));
    qApp->setStyleSheet(QString());
}

QTEST_MAIN(TestRes)
#include "test_res.moc"
