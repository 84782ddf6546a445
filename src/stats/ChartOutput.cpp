// Saving the chart as a picture file and printing it.
#include "stats/ChartOutput.h"

#include "stats/StatChart.h"
#include "store/SafeFile.h"
#include "ui/Prompt.h"

#include <QBuffer>
#include <QFileInfo>
#include <QPainter>
#include <QPrinter>
#include <QtEndian>

#include <memory>

#include <cerrno>
#include <unistd.h>

namespace {

const char kNoFile[] = "您没有选择位图文件！";
const char kCannotCreate[] = "不能创建位图文件，请稍后再试！";
const char kCannotWrite[] = "不能写入位图文件，请稍后再试！";
const char kCannotClose[] = "不能关闭位图文件，请稍后再试！";
const char kNoMemory[] = "内存不足，不能生成图片，请缩小统计范围后再试！";

void put16(char *p, quint16 v) {
    qToLittleEndian(v, p);
}
void put32(char *p, quint32 v) {
    qToLittleEndian(v, p);
}

} // namespace

namespace ChartOutput {

int bmpRowBytes(int w) {
    return (w * 24 + 31) / 32 * 4;
}

QByteArray bmpHeaders(int w, int h) {
    const quint32 imageSize = quint32(bmpRowBytes(w)) * quint32(h);
    QByteArray b(54, '\0');
    char *p = b.data();
    p[0] = 'B';
    p[1] = 'M';
    put32(p + 2, 54 + imageSize); // file size
    put32(p + 10, 54);            // pixel data offset: no colour table at 24 bits
    put32(p + 14, 40);            // info header size
    put32(p + 18, quint32(w));
    put32(p + 22, quint32(h)); // positive: bottom row first
    put16(p + 26, 1);          // planes
    put16(p + 28, 24);         // bits per pixel
    put32(p + 30, 0);          // no compression
    put32(p + 34, imageSize);
    // resolution, colours used and colours important stay 0
    return b;
}

bool writeBmp(int fd, const QImage &source) {
    const QImage image = source.format() == QImage::Format_RGB32
                             ? source
                             : source.convertToFormat(QImage::Format_RGB32);
    const int w = image.width(), h = image.height();
    const QByteArray head = bmpHeaders(w, h);
    if (!SafeFile::writeAll(fd, head.constData(), head.size()))
        return false;
    const int rowBytes = bmpRowBytes(w);
    // Rows go out in blocks of about a megabyte, bottom row first, blue-green-red.
    const int rowsPerBlock = std::max(1, (1 << 20) / std::max(1, rowBytes));
    QByteArray block;
    for (int y = h - 1; y >= 0;) {
        const int rows = std::min(rowsPerBlock, y + 1);
        block.fill('\0', qsizetype(rows) * rowBytes);
        char *out = block.data();
        for (int r = 0; r < rows; ++r, --y) {
            const QRgb *in = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            char *o = out + qsizetype(r) * rowBytes;
            for (int x = 0; x < w; ++x) {
                *o++ = char(qBlue(in[x]));
                *o++ = char(qGreen(in[x]));
                *o++ = char(qRed(in[x]));
            }
        }
        if (!SafeFile::writeAll(fd, block.constData(), block.size()))
            return false;
    }
    return true;
}

QString tooWideText(int width, bool printing) {
    return QStringLiteral("图表太宽（%1像素），不能%2：图片最宽%"
                          "3像素。请缩小统计范围（减少日期或客户）后再试！")
        .arg(width)
        .arg(printing ? QStringLiteral("打印") : QStringLiteral("保存为图片"))
        .arg(CStatChart::kMaxPictureWidth);
}

} // namespace ChartOutput

bool CStatChart::ChooseBitmapFile(QString &path, bool *png) {
    const QString bmpFilter = QStringLiteral("位图文件 (*.bmp)");
    const QString pngFilter = QStringLiteral("PNG图片 (*.png)");
    const QStringList filters{bmpFilter, pngFilter};
    QString filter = bmpFilter;
    QString initial = SuggestedFileName() + QStringLiteral(".bmp");
    for (;;) {
        QString name =
            Prompt::saveFileWithType(window(), QStringLiteral("另存为"), initial, filters, &filter);
        if (name.isEmpty())
            return false;
        // The type chosen decides the format; the name gets its suffix unless it has it.
        bool asPng = filter == pngFilter;
        if (!filters.contains(filter)) // no type reported: the name's suffix, else a bitmap
            asPng =
                QFileInfo(name).suffix().compare(QLatin1String("png"), Qt::CaseInsensitive) == 0;
        const QString suffix = asPng ? QStringLiteral(".png") : QStringLiteral(".bmp");
        if (!name.endsWith(suffix, Qt::CaseInsensitive))
            name += suffix;
        // The question is about the file that will be written, under its full name.
        // "No" goes back to the dialog to choose another name.
        if (QFileInfo::exists(name) &&
            !Prompt::confirm(
                window(),
                QStringLiteral("%1 已存在。\n要替换它吗？").arg(QFileInfo(name).fileName()),
                QStringLiteral("确认另存为"))) {
            initial = name;
            filter = asPng ? pngFilter : bmpFilter;
            continue;
        }
        path = QFileInfo(name).absoluteFilePath();
        if (png)
            *png = asPng;
        return true;
    }
}

bool CStatChart::SaveBitmap(const QString &givenPath) {
    if (!m_created)
        return false;
    const int w = PictureWidth();
    if (w > kMaxPictureWidth) {
        // Refused before anything is asked or allocated.
        m_errorText = ChartOutput::tooWideText(w, false);
        return false;
    }
    QString path = givenPath;
    bool png = QFileInfo(path).suffix().compare(QLatin1String("png"), Qt::CaseInsensitive) == 0;
    if (path.isEmpty() && !ChooseBitmapFile(path, &png)) {
        m_errorText = QString::fromUtf8(kNoFile);
        return false;
    }
    return writePicture(path, png);
}

bool CStatChart::writePicture(const QString &path, bool png) {
    const QImage image = PictureImage();
    if (image.isNull()) {
        m_errorText = QString::fromUtf8(kNoMemory);
        return false;
    }
    QByteArray pngBytes;
    if (png) {
        QBuffer buffer(&pngBytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG")) {
            m_errorText = QString::fromUtf8(kNoMemory);
            return false;
        }
    }

    // The picture goes into a temporary file beside the target, which replaces the
    // target only once it is completely written: a failure leaves the old file as it was.
    SafeFile file(path);
    QString why;
    if (!file.open(&why)) {
        m_errorText = QString::fromUtf8(kCannotCreate);
        return false;
    }
    const bool written =
        png ? SafeFile::writeAll(file.handle(), pngBytes.constData(), pngBytes.size())
            : ChartOutput::writeBmp(file.handle(), image);
    if (!written || !file.sync(&why)) {
        m_errorText = QString::fromUtf8(kCannotWrite);
        return false;
    }
    if (!file.commit(&why)) {
        m_errorText = QString::fromUtf8(kCannotClose);
        return false;
    }
    return true;
}

void CStatChart::Print(QPrinter *given) {
    if (!m_created)
        return;
    const int w = PictureWidth(), h = PictureHeight();
    if (w > kMaxPictureWidth) {
        m_errorText = ChartOutput::tooWideText(w, true);
        Prompt::info(window(), m_errorText);
        return;
    }
    if (w <= 0 || h <= 0)
        return;
    std::unique_ptr<QPrinter> own;
    QPrinter *printer = given;
    if (!printer) {
        own = std::make_unique<QPrinter>(QPrinter::HighResolution);
        printer = own.get();
    }
    printer->setDocName(QStringLiteral("pointkeeper - ") + m_title);
    printer->setPageOrientation(w > h ? QPageLayout::Landscape : QPageLayout::Portrait);
    if (!Prompt::print(window(), printer))
        return;

    QPainter p;
    if (!p.begin(printer))
        return;
    // The whole picture on the printable area, as large as fits with its proportions
    // kept, centred. It is drawn afresh at the printer's resolution, so that its texts
    // are sharp (and stay texts in a PDF).
    const QRect page = printer->pageLayout().paintRectPixels(printer->resolution());
    const QSize fitted = QSize(w, h).scaled(page.size(), Qt::KeepAspectRatio);
    p.translate((page.width() - fitted.width()) / 2.0, (page.height() - fitted.height()) / 2.0);
    p.scale(double(fitted.width()) / w, double(fitted.height()) / h);
    p.setClipRect(QRect(0, 0, w, h));
    PaintPicture(p, 0, w, h);
    p.end();
}
