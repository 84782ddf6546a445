// Saving the chart as a picture (read back by PIL), the file type chosen deciding the
// format, failed saves that leave the old file alone, and printing to a PDF file
// (rendered by pdftoppm, its text read by pdftotext).

#include "TestUtil.h"
#include "stats/ChartOutput.h"
#include "stats/StatChart.h"
#include "ui/PromptRecorder.h"

#include <QDir>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>
#include <unistd.h>

namespace {

const QString kNoFile = QStringLiteral("您没有选择位图文件！");
const QString kCannotCreate = QStringLiteral("不能创建位图文件，请稍后再试！");
const QString kCannotWrite = QStringLiteral("不能写入位图文件，请稍后再试！");
const QByteArray kOld = "the old picture, byte for byte";

std::unique_ptr<CStatChart> makeChart(const QSize &size, int bars = 7) {
    auto chart = std::make_unique<CStatChart>();
    chart->Create(QRect(QPoint(0, 0), size), nullptr, 0,
                  QStringLiteral("总消费额 - 按日统计 - 所有客户"));
    chart->SetPeriod(QStringLiteral("2024年5月1日至7日"));
    chart->SetBackColor(0xF0FFFF);
    chart->ShowGrid(false, false);
    const COLORREF colours[] = {0x1E3CC8, 0x00A000, 0xC00000, 0x00B0F0};
    for (int i = 0; i < bars; ++i)
        chart->AddItem(100 + 37 * i - (i == 3 ? 300 : 0), QStringLiteral("%1日").arg(i + 1),
                       colours[i % 4], false);
    chart->Redraw();
    return chart;
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint32 u32(const QByteArray &b, int at) {
    return qFromLittleEndian<quint32>(b.constData() + at);
}
quint16 u16(const QByteArray &b, int at) {
    return qFromLittleEndian<quint16>(b.constData() + at);
}

// Runs /usr/bin/python3 with a script and arguments; its output, or a failure text.
QString python(const QString &script, const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), script} + args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("<python did not finish>");
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

// A small file system of its own: a tmpfs mount (needs root), undone on destruction.
struct SmallMount {
    QTemporaryDir dir;
    bool mounted = false;
    explicit SmallMount(const QString &size) {
        if (::geteuid() != 0)
            return;
        mounted = QProcess::execute(QStringLiteral("mount"),
                                    {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                     QStringLiteral("-o"), QStringLiteral("size=") + size,
                                     QStringLiteral("tmpfs"), dir.path()}) == 0;
    }
    bool readOnly() {
        return QProcess::execute(
                   QStringLiteral("mount"),
                   {QStringLiteral("-o"), QStringLiteral("remount,ro"), dir.path()}) == 0;
    }
    ~SmallMount() {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {dir.path()});
    }
    QString path(const QString &name) const { return dir.filePath(name); }
};

bool writeOld(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(kOld) == kOld.size();
}

} // namespace

class TestChartFile : public QObject {
    Q_OBJECT
private slots:
    void bmpLayoutReadBackByPil_data();
    void bmpLayoutReadBackByPil();
    void pngReadBackByPil();
    void saveDialog();
    void fullDiskLeavesOldFile();
    void unwritablePlaceLeavesOldFile();
    void printToPdf_data();
    void printToPdf();
};

void TestChartFile::bmpLayoutReadBackByPil_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("padding");
    QTest::newRow("rows of 900 bytes, no padding") << 300 << 0;
    QTest::newRow("903 bytes padded by 1") << 301 << 1;
    QTest::newRow("906 bytes padded by 2") << 302 << 2;
    QTest::newRow("909 bytes padded by 3") << 303 << 3;
}

void TestChartFile::bmpLayoutReadBackByPil() {
    QFETCH(int, width);
    QFETCH(int, padding);
    const int height = 181; // room for every text: the picture is what the window shows
    auto chart = makeChart(QSize(width, height));
    QTemporaryDir dir;
    const QString bmp = dir.filePath(QStringLiteral("统计.bmp"));
    QVERIFY(chart->SaveBitmap(bmp));
    QVERIFY(chart->GetErrorText().isEmpty());

    const QByteArray b = readAll(bmp);
    const int rowBytes = width * 3 + padding;
    QCOMPARE(b.left(2), QByteArray("BM"));
    QCOMPARE(u32(b, 2), quint32(54 + rowBytes * height)); // file size
    QCOMPARE(b.size(), 54 + rowBytes * height);
    QCOMPARE(u32(b, 6), 0u);   // reserved
    QCOMPARE(u32(b, 10), 54u); // pixel data right after the headers
    QCOMPARE(u32(b, 14), 40u); // info header size
    QCOMPARE(u32(b, 18), quint32(width));
    QCOMPARE(u32(b, 22), quint32(height)); // positive: bottom row first
    QCOMPARE(u16(b, 26), quint16(1));      // planes
    QCOMPARE(u16(b, 28), quint16(24));     // bits per pixel
    QCOMPARE(u32(b, 30), 0u);              // no compression
    QCOMPARE(u32(b, 34), quint32(rowBytes * height));
    for (int at = 38; at < 54; at += 4)
        QCOMPARE(u32(b, at), 0u); // resolution and colour counts
    // The first row in the file is the picture's bottom row (the frame), then padding.
    const QImage picture = chart->PictureImage();
    QCOMPARE(picture, chart->ViewImage()); // the bars fit: the picture is what is shown
    const QRgb bottomLeft = picture.pixel(0, height - 1);
    QCOMPARE(quint8(b[54]), quint8(qBlue(bottomLeft)));
    QCOMPARE(quint8(b[56]), quint8(qRed(bottomLeft)));
    for (int row = 0; row < height; ++row)
        for (int i = 0; i < padding; ++i)
            QCOMPARE(b[54 + row * rowBytes + width * 3 + i], '\0');

    // An independent reader sees the same pixels.
    QFile raw(dir.filePath(QStringLiteral("picture.rgb")));
    QVERIFY(raw.open(QIODevice::WriteOnly));
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < rgb.height(); ++y)
        raw.write(reinterpret_cast<const char *>(rgb.constScanLine(y)), width * 3);
    raw.close();
    const QString script = QStringLiteral(
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
        "same = im.convert('RGB').tobytes() == open(sys.argv[2], 'rb').read()\n"
        "print(im.format, im.mode, im.size[0], im.size[1], 'same' if same else 'different')\n");
    QCOMPARE(python(script, {bmp, raw.fileName()}),
             QStringLiteral("BMP RGB %1 %2 same").arg(width).arg(height));
}

void TestChartFile::pngReadBackByPil() {
    auto chart = makeChart(QSize(333, 170));
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("chart.PNG"));
    QVERIFY(chart->SaveBitmap(png));
    QCOMPARE(readAll(png).left(8), QByteArray("\x89PNG\r\n\x1a\n"));
    const QImage picture = chart->PictureImage().convertToFormat(QImage::Format_RGB888);
    QFile raw(dir.filePath(QStringLiteral("picture.rgb")));
    QVERIFY(raw.open(QIODevice::WriteOnly));
    for (int y = 0; y < picture.height(); ++y)
        raw.write(reinterpret_cast<const char *>(picture.constScanLine(y)), picture.width() * 3);
    raw.close();
    QCOMPARE(
        python(QStringLiteral("import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                              "print(im.format, im.size, im.convert('RGB').tobytes() == "
                              "open(sys.argv[2], 'rb').read())"),
               {png, raw.fileName()}),
        QStringLiteral("PNG (333, 170) True"));
}

void TestChartFile::saveDialog() {
    auto chart = makeChart(QSize(200, 140));
    QTemporaryDir dir;
    PromptRecorder prompts;
    const QString bmpType = QStringLiteral("位图文件 (*.bmp)");
    const QString pngType = QStringLiteral("PNG图片 (*.png)");
    auto fileIn = [&](const QString &name) { return dir.filePath(name); };
    auto files = [&] { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); };

    // Cancelled. The name offered comes from the title and the period.
    QVERIFY(!chart->SaveBitmap());
    QCOMPARE(chart->GetErrorText(), kNoFile);
    QCOMPARE(prompts.entries().size(), 1);
    QCOMPARE(prompts.entries()[0].kind, QStringLiteral("save"));
    QCOMPARE(prompts.entries()[0].filters, QStringList({bmpType, pngType}));
    QCOMPARE(prompts.entries()[0].initialPath,
             QStringLiteral("总消费额 - 按日统计 - 所有客户 2024年5月1日至7日.bmp"));
    QCOMPARE(files(), QStringList());

    // A name without an extension becomes a bitmap file (the type preselected).
    prompts.answer(fileIn(QStringLiteral("图表")));
    QVERIFY(chart->SaveBitmap());
    QCOMPARE(readAll(fileIn(QStringLiteral("图表.bmp"))).left(2), QByteArray("BM"));

    // The type chosen decides the format and the suffix.
    prompts.answer(QStringList{fileIn(QStringLiteral("图表")), pngType});
    QVERIFY(chart->SaveBitmap());
    prompts.answer(QStringList{fileIn(QStringLiteral("a.bmp")), pngType});
    QVERIFY(chart->SaveBitmap());
    prompts.answer(QStringList{fileIn(QStringLiteral("b.PNG")), pngType});
    QVERIFY(chart->SaveBitmap());
    prompts.answer(QStringList{fileIn(QStringLiteral("c.png")), bmpType});
    QVERIFY(chart->SaveBitmap());
    QCOMPARE(files(), QStringList({QStringLiteral("a.bmp.png"), QStringLiteral("b.PNG"),
                                   QStringLiteral("c.png.bmp"), QStringLiteral("图表.bmp"),
                                   QStringLiteral("图表.png")}));
    QCOMPARE(python(QStringLiteral("import sys\nfrom PIL import Image\n"
                                   "print(' '.join(Image.open(f).format for f in sys.argv[1:]))"),
                    {fileIn(QStringLiteral("图表.png")), fileIn(QStringLiteral("a.bmp.png")),
                     fileIn(QStringLiteral("b.PNG")), fileIn(QStringLiteral("c.png.bmp")),
                     fileIn(QStringLiteral("图表.bmp"))}),
             QStringLiteral("PNG PNG PNG BMP BMP"));

    // An existing name: the question names the file that would be replaced; "no" goes
    // back to the dialog with that name, and cancelling there keeps the old file.
    QVERIFY(writeOld(fileIn(QStringLiteral("图表.png"))));
    prompts.clear();
    prompts.answer(QStringList{fileIn(QStringLiteral("图表")), pngType});
    prompts.answer(false);
    QVERIFY(!chart->SaveBitmap());
    QCOMPARE(chart->GetErrorText(), kNoFile);
    QCOMPARE(prompts.entries().size(), 3);
    QCOMPARE(prompts.entries()[1].kind, QStringLiteral("confirm"));
    QCOMPARE(prompts.entries()[1].text, QStringLiteral("图表.png 已存在。\n要替换它吗？"));
    QCOMPARE(prompts.entries()[2].kind, QStringLiteral("save"));
    QCOMPARE(prompts.entries()[2].initialPath, fileIn(QStringLiteral("图表.png")));
    QCOMPARE(readAll(fileIn(QStringLiteral("图表.png"))), kOld);
    // "No", then another name: saved there, the old file untouched.
    prompts.clear();
    prompts.answer(QStringList{fileIn(QStringLiteral("图表")), pngType});
    prompts.answer(false);
    prompts.answer(QStringList{fileIn(QStringLiteral("图表2")), pngType});
    QVERIFY(chart->SaveBitmap());
    QCOMPARE(prompts.messages(), QStringList());
    QCOMPARE(readAll(fileIn(QStringLiteral("图表.png"))), kOld);
    QCOMPARE(readAll(fileIn(QStringLiteral("图表2.png"))).left(8), QByteArray("\x89PNG\r\n\x1a\n"));
    // "Yes" replaces it.
    prompts.answer(QStringList{fileIn(QStringLiteral("图表")), pngType});
    prompts.answer(true);
    QVERIFY(chart->SaveBitmap());
    QCOMPARE(readAll(fileIn(QStringLiteral("图表.png"))).left(8), QByteArray("\x89PNG\r\n\x1a\n"));
    QCOMPARE(files().size(), 6); // no temporary file left behind

    // Before the chart exists nothing is saved and the error text stays.
    CStatChart never;
    QVERIFY(!never.SaveBitmap(fileIn(QStringLiteral("x.bmp"))));
    QCOMPARE(never.GetErrorText(), QString());
}

void TestChartFile::fullDiskLeavesOldFile() {
    auto chart = makeChart(QSize(300, 200)); // about 180 KB as a bitmap file
    SmallMount disk(QStringLiteral("64k"));
    QTemporaryDir fallback;
    std::unique_ptr<FileSizeLimit> limit;
    const QString folder = disk.mounted ? disk.dir.path() : fallback.path();
    const QString target = folder + QStringLiteral("/chart.bmp");
    QVERIFY(writeOld(target));
    if (!disk.mounted)
        limit = std::make_unique<FileSizeLimit>(16384); // writes beyond 16 KB fail
    QVERIFY(!chart->SaveBitmap(target));
    limit.reset();
    QCOMPARE(chart->GetErrorText(), kCannotWrite);
    QCOMPARE(readAll(target), kOld);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("chart.bmp")});
    // With room again the save works.
    if (disk.mounted) {
        auto small = makeChart(QSize(60, 60), 1);
        QVERIFY(small->SaveBitmap(target));
        // The picture is as high as its texts need, though the window is lower.
        QVERIFY(small->PictureHeight() > 60);
        QCOMPARE(readAll(target).size(), 54 + 180 * small->PictureHeight());
    }
}

void TestChartFile::unwritablePlaceLeavesOldFile() {
    auto chart = makeChart(QSize(120, 100));
    SmallMount disk(QStringLiteral("1m"));
    QTemporaryDir fallback;
    const QString folder = disk.mounted ? disk.dir.path() : fallback.path();
    const QString target = folder + QStringLiteral("/chart.bmp");
    QVERIFY(writeOld(target));
    if (disk.mounted)
        QVERIFY(disk.readOnly());
    else
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(!chart->SaveBitmap(target));
    QCOMPARE(chart->GetErrorText(), kCannotCreate);
    QCOMPARE(readAll(target), kOld);
    if (!disk.mounted)
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A folder that does not exist.
    QVERIFY(!chart->SaveBitmap(fallback.filePath(QStringLiteral("no/such/folder/chart.bmp"))));
    QCOMPARE(chart->GetErrorText(), kCannotCreate);
}

void TestChartFile::printToPdf_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("landscape");
    QTest::newRow("wide chart, landscape") << QSize(600, 200) << true;
    QTest::newRow("tall chart, portrait") << QSize(200, 300) << false;
    QTest::newRow("wider than the window") << QSize(300, 250) << true; // 30 bars: 840 px
}

void TestChartFile::printToPdf() {
    QFETCH(QSize, size);
    QFETCH(bool, landscape);
    auto chart = makeChart(size, size == QSize(300, 250) ? 30 : 5);
    const QSize picture(chart->PictureWidth(), chart->PictureHeight());
    QTemporaryDir dir;
    PromptRecorder prompts;

    // Cancelled: nothing printed.
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(dir.filePath(QStringLiteral("cancelled.pdf")));
        prompts.answer(false);
        chart->Print(&printer);
        QVERIFY(!QFile::exists(printer.outputFileName()));
    }

    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    const QString pdf = dir.filePath(QStringLiteral("chart.pdf"));
    printer.setOutputFileName(pdf);
    chart->Print(&printer);
    QCOMPARE(prompts.entries().size(), 2);
    QCOMPARE(prompts.entries()[1].kind, QStringLiteral("print"));
    QCOMPARE(prompts.entries()[1].text,
             QStringLiteral("pointkeeper - 总消费额 - 按日统计 - 所有客户"));
    QCOMPARE(printer.pageLayout().orientation(),
             landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
    QVERIFY(QFileInfo(pdf).size() > 0);

    // The page says what it shows: the title and the period under it, as text.
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    QVERIFY(text.waitForFinished(30000));
    // The PDF's text layer names some ideographs by the radicals drawn alike ("⽇" for
    // "日"); compatibility normalisation brings them back (all but the last of 客户).
    const QString words =
        QString::fromUtf8(text.readAllStandardOutput()).normalized(QString::NormalizationForm_KC);
    QVERIFY2(words.contains(QStringLiteral("总消费额 - 按日统计 - 所有客")), qPrintable(words));
    QVERIFY2(words.contains(QStringLiteral("2024年5月1日至7日")), qPrintable(words));
    QVERIFY2(words.indexOf(QStringLiteral("2024年5月1日至7日")) >
                 words.indexOf(QStringLiteral("总消费额")),
             qPrintable(words));
    QVERIFY2(words.contains(QStringLiteral("137")), qPrintable(words)); // a value

    // One page, rendered by poppler.
    QCOMPARE(QProcess::execute(QStringLiteral("pdftoppm"),
                               {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"),
                                QStringLiteral("-singlefile"), pdf,
                                dir.filePath(QStringLiteral("page"))}),
             0);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("page-2.png"))));
    const QImage page(dir.filePath(QStringLiteral("page.png")));
    QVERIFY(!page.isNull());
    QCOMPARE(page.width() > page.height(), landscape);
    // The chart's frame is the darkest outline on the page: its box has the picture's
    // proportions, sits in the middle and fills the page in one direction.
    QRect box;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (qGray(page.pixel(x, y)) < 225)
                box |= QRect(x, y, 1, 1);
    QVERIFY(box.isValid());
    const double ratio = double(box.width()) / box.height();
    const double expected = double(picture.width()) / picture.height();
    QVERIFY2(std::abs(ratio / expected - 1) < 0.03,
             qPrintable(QStringLiteral("%1 against %2").arg(ratio).arg(expected)));
    QVERIFY(std::abs(box.left() - (page.width() - 1 - box.right())) <= 3);
    QVERIFY(std::abs(box.top() - (page.height() - 1 - box.bottom())) <= 3);
    QVERIFY(box.width() > page.width() * 0.8 || box.height() > page.height() * 0.8);
    // Bars are on it: pixels of the first bar's green.
    bool bars = false;
    for (int y = box.top(); y <= box.bottom() && !bars; ++y)
        for (int x = box.left(); x <= box.right() && !bars; ++x) {
            const QRgb p = page.pixel(x, y);
            bars = qRed(p) > 150 && qGreen(p) < 120 && qBlue(p) < 100;
        }
    QVERIFY(bars);
}

QTEST_MAIN(TestChartFile)
#include "tst_chartfile.moc"
