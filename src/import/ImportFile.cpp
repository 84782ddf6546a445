#include "import/ImportFile.h"

#include "export/ExcelSheet.h"
#include "import/WorkbookReader.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

namespace ImportFile {

int Sheet::columnCount() const {
    qsizetype n = 0;
    for (const QStringList &r : rows)
        n = std::max(n, r.size());
    return int(n);
}

bool Sheet::isEmpty() const {
    for (const QStringList &r : rows)
        for (const QString &s : r)
            if (!s.trimmed().isEmpty())
                return false;
    return true;
}

int Source::preferredSheet() const {
    for (int i = 0; i < sheets.size(); ++i)
        if (sheets.at(i).name == QStringLiteral("工作表") && !sheets.at(i).isEmpty())
            return i;
    for (int i = 0; i < sheets.size(); ++i)
        if (!sheets.at(i).hidden && !sheets.at(i).isEmpty())
            return i;
    return 0;
}

QString columnName(int column) {
    QString name;
    for (int c = column + 1; c > 0; c = (c - 1) / 26)
        name.prepend(QChar(u'A' + (c - 1) % 26));
    return name;
}

namespace {

// Decodes the bytes of a text file: UTF-8 (with or without a byte order mark), else
// GBK as its superset GB18030. NUL bytes mean a binary file or UTF-16: not ours to read.
bool decode(QByteArrayView bytes, QString *text, QString *encoding) {
    if (bytes.contains('\0'))
        return false;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *text = utf8.decode(bytes);
    if (!utf8.hasError()) {
        *encoding = QStringLiteral("UTF-8");
        return true;
    }
    QStringDecoder gb("GB18030", QStringDecoder::Flag::Stateless);
    if (!gb.isValid())
        return false;
    *text = gb.decode(bytes);
    *encoding = QStringLiteral("GB18030");
    return !gb.hasError();
}

QChar separatorOf(const QString &text) {
    const qsizetype end = text.indexOf(u'\n');
    const QStringView first = QStringView(text).left(end < 0 ? text.size() : end);
    if (first.contains(u','))
        return u',';
    if (first.contains(u'\t'))
        return u'\t';
    if (first.contains(u';'))
        return u';';
    return u',';
}

} // namespace

bool parseCsv(const QByteArray &bytes, QList<QStringList> *rows, QString *encoding,
              QString *error) {
    QString text;
    if (!decode(bytes, &text, encoding)) {
        *error = QStringLiteral("文件不是UTF-8或GBK编码的文本文件，无法导入!");
        return false;
    }
    const QChar sep = separatorOf(text);
    rows->clear();
    QStringList fields;
    QString field;
    bool quoted = false;  // inside a quoted field
    bool pending = false; // the record has begun
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = text.at(i);
        if (quoted) {
            if (ch == u'"') {
                if (i + 1 < n && text.at(i + 1) == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += ch;
            }
        } else if (ch == u'"' && field.isEmpty()) {
            quoted = true;
            pending = true;
        } else if (ch == sep) {
            // Our CSV export put an apostrophe before formula-like texts: taken off
            // again, so that an exported customer imports unchanged.
            fields << Csv::unguarded(field);
            field.clear();
            pending = true;
        } else if (ch == u'\r' || ch == u'\n') {
            if (ch == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
                ++i;
            if (pending || !field.isEmpty())
                fields << Csv::unguarded(field);
            *rows << fields; // a line without anything is a blank row
            fields.clear();
            field.clear();
            pending = false;
        } else {
            field += ch;
            pending = true;
        }
    }
    if (pending || !field.isEmpty()) {
        fields << Csv::unguarded(field);
        *rows << fields;
    }
    return true;
}

namespace {

ReadResult readCsv(const QString &path, Source *out) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {ReadResult::Failed, QStringLiteral("无法打开文件: ") + f.errorString()};
    Sheet sheet;
    sheet.name = QFileInfo(path).completeBaseName();
    QString error;
    if (!parseCsv(f.readAll(), &sheet.rows, &out->encoding, &error))
        return {ReadResult::Failed, error};
    out->sheets = {std::move(sheet)};
    return {};
}

ReadResult readWorkbook(const QString &path, Source *out, const ProgressFn &progress) {
    QString error;
    bool cancelled = false;
    out->encoding.clear();
    if (!WorkbookReader::read(path, &out->sheets, &error, progress, &cancelled)) {
        if (cancelled)
            return {ReadResult::Cancelled, {}};
        return {ReadResult::Failed, QStringLiteral("无法读取该EXCEL文件: ") + error};
    }
    return {};
}

} // namespace

ReadResult read(const QString &path, Source *out, const ProgressFn &progress) {
    *out = Source();
    if (!QFileInfo(path).isFile())
        return {ReadResult::Failed, QStringLiteral("文件不存在: ") + path};
    if (path.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive))
        return readWorkbook(path, out, progress);
    if (path.endsWith(QStringLiteral(".xls"), Qt::CaseInsensitive))
        return {ReadResult::Failed,
                QStringLiteral("不能读取旧的.xls格式，请在EXCEL中另存为.xlsx或CSV文件后再导入!")};
    return readCsv(path, out);
}

} // namespace ImportFile
