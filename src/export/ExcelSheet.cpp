#include "export/ExcelSheet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString CExcelSheet::kBackupSheet = QStringLiteral("SheetBackup");

namespace {

const char kErrOpening[] = "Error in opening file\n";
const char kErrWriting[] = "Error writing file\n";
const char kErrDuplicate[] = "Duplicate header row field:%1\n";
const char kErrAddingHeaders[] = "Problems with adding headers\n";
const char kErrNarrowHeader[] = "Number of columns in new header row cannot be less than the number "
                                "of columns in previous header row";
const char kErrNoHeader[] = "No header row. Add header row first\n";
const char kErrTooWide[] = "Number of columns to be added cannot be greater than the number of fields\n";
const char kErrRowBeyond[] = "Desired row is greater than total number of rows in spreadsheet\n";
const char kErrBadRow[] = "Invalid row number\n";
const char kErrCancelled[] = "Writing was cancelled\n";
const char kErrTooManyRows[] = "A worksheet holds at most %1 rows (行数超出工作表的上限)\n";
const char kErrTooManyColumns[] = "A worksheet holds at most %1 columns (列数超出工作表的上限)\n";

constexpr qint64 kProgressStep = 1024;

// ---- CSV ----

void appendCsvField(QString &line, const QString &value)
{
    line += u'"';
    if (value.contains(u'"')) {
        QString doubled = value;
        doubled.replace(u'"', QLatin1String("\"\""));
        line += doubled;
    } else {
        line += value;
    }
    line += u'"';
}

QString csvLine(const QStringList &fields)
{
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i)
            line += u',';
        appendCsvField(line, fields.at(i));
    }
    line += QLatin1String("\r\n");
    return line;
}

// Splits CSV text into records. Quoted fields may hold commas, doubled quotes and line
// breaks; a line end outside quotes ends a record (\r\n, \n or \r).
QList<QStringList> parseCsv(const QString &text)
{
    QList<QStringList> rows;
    QStringList fields;
    QString field;
    bool inQuotes = false;
    bool pending = false; // something of the current record has been seen
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = text.at(i);
        if (inQuotes) {
            if (ch == u'"') {
                if (i + 1 < n && text.at(i + 1) == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                field += ch;
            }
            continue;
        }
        if (ch == u'"') {
            inQuotes = true;
            pending = true;
        } else if (ch == u',') {
            fields << field;
            field.clear();
            pending = true;
        } else if (ch == u'\r' || ch == u'\n') {
            if (ch == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
                ++i;
            fields << field;
            rows << fields;
            fields.clear();
            field.clear();
            pending = false;
        } else {
            field += ch;
            pending = true;
        }
    }
    if (pending) {
        fields << field;
        rows << fields;
    }
    return rows;
}

// The text of a file written by this program (UTF-8) or by older programs (GBK, read
// as its superset GB18030). Bytes that are neither, or that hold NUL bytes (binary
// files, UTF-16), are no text this writer may rewrite.
bool decodeText(QByteArrayView bytes, QString *text)
{
    if (bytes.contains('\0'))
        return false;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        *text = utf8.decode(bytes);
        if (!utf8.hasError())
            return true;
    }
    QStringDecoder gb("GB18030", QStringDecoder::Flag::Stateless);
    if (!gb.isValid())
        return false;
    *text = gb.decode(bytes);
    return !gb.hasError();
}

// ---- workbook writing ----

int displayWidth(const QString &s)
{
    int w = 0;
    for (QChar ch : s)
        w += ch.unicode() >= 0x2E80 ? 2 : 1;
    return w;
}

// In a workbook "_xHHHH_" stands for a character; a value that holds such a sequence
// itself gets its underscore escaped (as _x005F_), so that it reads back unchanged.
// libxlsxwriter escapes the control characters.
QByteArray cellText(const QString &value)
{
    if (!value.contains(QLatin1String("_x")))
        return value.toUtf8();
    static const QRegularExpression escape(QStringLiteral("_(x[0-9A-Fa-f]{4}_)"));
    QString escaped = value;
    escaped.replace(escape, QStringLiteral("_x005F_\\1"));
    return escaped.toUtf8();
}

QString lxwReason(lxw_error e)
{
    return QString::fromUtf8(lxw_strerror(e));
}

// The permissions a new file gets from the process's umask.
mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool syncPath(const QString &path, bool directory)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Follows a symbolic link, so that the link stays and its target is replaced.
QString resolveTarget(const QString &file)
{
    QFileInfo info(file);
    if (info.isSymLink()) {
        const QString target = info.symLinkTarget();
        if (!target.isEmpty())
            return target;
    }
    return info.absoluteFilePath();
}

// A new file is made under a short temporary name beside the target (so that a long
// target name still leaves room for it), then renamed onto the target in one step.
bool makeTempFile(const QString &dir, QString *tempPath, QString *reason)
{
    QTemporaryFile reserve(dir + QStringLiteral("/.pk-XXXXXX"));
    reserve.setAutoRemove(false);
    if (!reserve.open()) {
        *reason = reserve.errorString();
        return false;
    }
    *tempPath = reserve.fileName();
    return true;
}

// Makes the finished temporary file durable, gives it the old file's permissions (a
// new one those of the umask) and puts it in place of target.
bool replaceWithTemp(const QString &tempPath, const QString &target, QString *reason)
{
    if (!syncPath(tempPath, false)) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (QFileInfo::exists(target))
        QFile::setPermissions(tempPath, QFile::permissions(target));
    else
        ::chmod(QFile::encodeName(tempPath).constData(), newFileMode());
    if (::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(target).constData()) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    syncPath(QFileInfo(target).absolutePath(), true);
    return true;
}

// Writes bytes to a new file that then replaces target.
bool writeFileAtomically(const QString &target, const QByteArray &bytes, QString *reason)
{
    QString tempPath;
    if (!makeTempFile(QFileInfo(target).absolutePath(), &tempPath, reason))
        return false;
    QFile f(tempPath);
    errno = 0;
    bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) &&
              f.write(bytes) == bytes.size();
    if (!ok)
        *reason = f.error() != QFileDevice::NoError ? f.errorString()
                                                    : QString::fromLocal8Bit(std::strerror(errno ? errno : EIO));
    f.close();
    if (ok)
        ok = replaceWithTemp(tempPath, target, reason);
    if (!ok)
        QFile::remove(tempPath);
    return ok;
}

} // namespace

CExcelSheet::CExcelSheet(const QString &file, const QString &sheet, bool makeBackup, const ProgressFn &loadProgress)
    : m_bMakeBackup(makeBackup), m_bExcelMode(IsWorkbookName(file)), m_strFile(file)
{
    if (m_bExcelMode)
        m_strSheet = sheet;
    Load(loadProgress);
}

CExcelSheet::~CExcelSheet() = default;

bool CExcelSheet::IsWorkbookName(const QString &file)
{
    return file.endsWith(QLatin1String(".xlsx"), Qt::CaseInsensitive);
}

bool CExcelSheet::Load(const ProgressFn &progress)
{
    return m_bExcelMode ? LoadWorkbook(progress) : LoadText();
}

bool CExcelSheet::LoadWorkbook(const ProgressFn &progress)
{
    QFileInfo info(m_strFile);
    // A new workbook (or an empty file) has nothing to keep.
    if (!info.exists() || (info.isFile() && info.size() == 0))
        return false;
    QString reason;
    bool cancelled = false;
    if (!info.isFile() || !Xlsx::readBook(m_strFile, &m_book, &reason, progress, &cancelled)) {
        if (!info.isFile())
            reason = QStringLiteral("not a file");
        m_bReady = false;
        m_bCancelled = cancelled;
        m_strError = cancelled ? QLatin1String(kErrCancelled) : QLatin1String(kErrOpening) + reason + u'\n';
        m_book = {};
        return false;
    }
    m_nSheetIndex = m_book.indexOf(m_strSheet, Qt::CaseInsensitive);
    if (m_nSheetIndex < 0)
        return false;
    Xlsx::Sheet &old = m_book.sheets[m_nSheetIndex];
    m_strSheet = old.name; // keep the name as the workbook spells it
    if (old.isEmpty())
        return false;
    int columns = 0;
    for (const Xlsx::Row &row : std::as_const(old.rows))
        columns = std::max(columns, row.cells.constLast().column + 1);
    const int rowCount = old.rows.constLast().row + 1;

    // Each row holds the fields up to its last cell (a stray cell far to the right
    // widens only its own row); the header row spans every column.
    m_aRows.clear();
    m_aRows.reserve(rowCount);
    m_aOrigin.clear();
    m_aOrigin.reserve(rowCount);
    int next = 0;
    for (qsizetype i = 0; i < old.rows.size(); ++i) {
        const Xlsx::Row &row = old.rows.at(i);
        while (next < row.row) {
            m_aRows << QStringList();
            m_aOrigin << -1;
            ++next;
        }
        QStringList fields(row.cells.constLast().column + 1);
        for (const Xlsx::Cell &cell : row.cells)
            fields[cell.column] = cell.displayText();
        m_aRows << fields;
        m_aOrigin << int(i);
        ++next;
    }
    while (m_aRows.first().size() < columns)
        m_aRows.first() << QString();
    m_aHeaderFields = m_aRows.constFirst();
    m_nColumnCount = columns;
    m_nRowCount = int(m_aRows.size());
    m_nRowCursor = 1;
    m_bHasContent = true;

    if (m_bMakeBackup && m_book.indexOf(kBackupSheet, Qt::CaseInsensitive) < 0) {
        m_backup.name = kBackupSheet;
        m_backup.rows = old.rows; // shared, not copied
        m_backup.formulas = old.formulas;
        m_bBackupPending = true;
    }
    // The sheet's texts now live in the table; its cells as read stay beside it, so
    // that old rows are written back as numbers, formulas and so on.
    m_old = std::move(old);
    old = Xlsx::Sheet();
    old.name = m_strSheet;
    return true;
}

bool CExcelSheet::LoadText()
{
    QFile f(m_strFile);
    if (!f.exists()) {
        m_strError = QLatin1String(kErrOpening);
        return false;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        // An existing file that cannot be read is never replaced.
        m_bReady = false;
        m_strError = QLatin1String(kErrOpening) + f.errorString() + u'\n';
        return false;
    }
    auto refuse = [this](const QString &reason) {
        m_bReady = false;
        m_strError = QLatin1String(kErrOpening) + reason + u'\n';
        m_oldBytes.clear();
        return false;
    };
    if (f.size() > Xlsx::kMaxUnpackedBytes)
        return refuse(QStringLiteral("文件太大 (the file is larger than %1 MB)").arg(Xlsx::kMaxUnpackedBytes >> 20));
    m_oldBytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return refuse(f.errorString());
    QString text;
    if (!decodeText(m_oldBytes, &text))
        return refuse(QStringLiteral("文件不是文本文件 (not a text file in UTF-8 or GB18030)"));
    m_aRows = parseCsv(text);
    m_aHeaderFields = m_aRows.isEmpty() ? QStringList() : m_aRows.constFirst();
    m_nRowCount = int(m_aRows.size());
    m_nColumnCount = 0;
    for (const QStringList &row : std::as_const(m_aRows))
        m_nColumnCount = std::max(m_nColumnCount, int(row.size()));
    m_nRowCursor = 1;
    if (m_nColumnCount != 0) {
        m_bHasContent = true;
        m_bBakPending = m_bMakeBackup;
    }
    if (!m_bBakPending)
        m_oldBytes.clear();
    return true;
}

QStringList CExcelSheet::BlankRow() const
{
    QStringList row;
    const QString blank = m_bExcelMode ? QStringLiteral(" ") : QString();
    for (int i = 0; i < m_nColumnCount; ++i)
        row << blank;
    return row;
}

bool CExcelSheet::SetHeaderRow(const QStringList &fields, bool replace)
{
    if (!m_bHasContent) {
        m_nColumnCount = int(fields.size());
        if (!PutRow(fields, 1, true))
            return false;
        m_nRowCount = std::max(m_nRowCount, 1);
        return true;
    }
    if (replace)
        return PutRow(fields, 1, true);

    QStringList work;
    if (!GetRowFields(work, 1))
        return false;
    if (m_bExcelMode) {
        for (const QString &name : fields) {
            if (!name.isEmpty() && work.contains(name)) {
                m_strError = QString::fromLatin1(kErrDuplicate).arg(name);
                return false;
            }
        }
    }
    work += fields;
    if (!PutRow(work, 1, true)) {
        m_strError = QLatin1String(kErrAddingHeaders);
        return false;
    }
    m_nColumnCount = std::max(m_nColumnCount, int(work.size()));
    return true;
}

bool CExcelSheet::PutRow(const QStringList &values, int row, bool replace)
{
    if (row < 0) {
        m_strError = QLatin1String(kErrBadRow);
        return false;
    }
    // The rows the table would have; a workbook's sheet ends at its last row, and no
    // table is padded with blank rows beyond that.
    const qint64 rowsAfter = row == 0 || (row <= m_nRowCount && !replace) ? qint64(m_nRowCount) + 1
                             : std::max<qint64>(m_nRowCount, row);
    if ((m_bExcelMode || row > m_nRowCount) && rowsAfter > Xlsx::kMaxRows) {
        m_strError = QString::fromUtf8(kErrTooManyRows).arg(Xlsx::kMaxRows);
        return false;
    }
    if (values.size() > Xlsx::kMaxColumns) {
        m_strError = QString::fromUtf8(kErrTooManyColumns).arg(Xlsx::kMaxColumns);
        return false;
    }
    if (row == 1) {
        if (m_bExcelMode) {
            // Empty header cells name no field and may repeat.
            for (qsizetype i = 0; i < values.size(); ++i) {
                if (!values.at(i).isEmpty() && values.indexOf(values.at(i), i + 1) >= 0) {
                    m_strError = QString::fromLatin1(kErrDuplicate).arg(values.at(i));
                    return false;
                }
            }
            if (values.size() < m_nColumnCount) {
                m_strError = QLatin1String(kErrNarrowHeader);
                return false;
            }
            m_nColumnCount = int(values.size());
        }
        m_aHeaderFields = values;
    } else if (m_bExcelMode && m_nColumnCount == 0) {
        m_strError = QLatin1String(kErrNoHeader);
        return false;
    }
    if (m_bExcelMode) {
        if (values.size() > m_aHeaderFields.size()) {
            m_strError = QLatin1String(kErrTooWide);
            return false;
        }
    } else {
        m_nColumnCount = std::max(m_nColumnCount, int(values.size()));
    }

    // A replaced row keeps its origin: cells whose text is unchanged are written back as
    // they were read.
    if (row == 0) {
        m_aRows.append(values);
        m_aOrigin.append(-1);
        ++m_nRowCount;
    } else if (row <= m_nRowCount) {
        if (replace) {
            m_aRows[row - 1] = values;
        } else {
            m_aRows.insert(row - 1, values);
            m_aOrigin.insert(row - 1, -1);
            ++m_nRowCount;
        }
    } else {
        const QStringList blank = BlankRow();
        while (m_aRows.size() < row - 1) {
            m_aRows.append(blank);
            m_aOrigin.append(-1);
        }
        m_aRows.append(values);
        m_aOrigin.append(-1);
        m_nRowCount = row;
        m_nRowCursor = row;
    }
    if (!m_bBatch)
        return Flush();
    return true;
}

bool CExcelSheet::GetRowFields(QStringList &fields, int row)
{
    if (row > m_aRows.size() || row < 0) {
        m_strError = QLatin1String(kErrRowBeyond);
        return false;
    }
    if (row == 0) {
        if (m_nRowCursor > m_aRows.size())
            return false;
    } else {
        m_nRowCursor = row;
    }
    fields = m_aRows.at(m_nRowCursor - 1);
    ++m_nRowCursor;
    return true;
}

void CExcelSheet::StartBatch()
{
    m_bBatch = true;
}

bool CExcelSheet::Progress(qint64 done, qint64 total)
{
    if (m_progress && !m_progress(done, total)) {
        m_bCancelled = true;
        m_strError = QLatin1String(kErrCancelled);
        return false;
    }
    return true;
}

bool CExcelSheet::Flush()
{
    if (!m_bReady)
        return false; // m_strError still tells why the file could not be read
    m_bCancelled = false;
    const bool ok = m_bExcelMode ? FlushWorkbook() : FlushText();
    if (ok)
        m_bBatch = false;
    return ok;
}

bool CExcelSheet::WriteTextBackup()
{
    QString reason;
    return writeFileAtomically(m_strFile + QStringLiteral(".bak"), m_oldBytes, &reason);
}

bool CExcelSheet::FlushText()
{
    const QString target = resolveTarget(m_strFile);
    QString tempPath;
    QString reason;
    if (!makeTempFile(QFileInfo(target).absolutePath(), &tempPath, &reason)) {
        m_strError = QLatin1String(kErrWriting) + reason + u'\n';
        return false;
    }
    // Unbuffered, so that a short write (a full disk) shows in the result of write().
    QFile file(tempPath);
    auto fail = [&]() {
        file.close();
        QFile::remove(tempPath);
        if (!m_bCancelled)
            m_strError = QLatin1String(kErrWriting) + reason + u'\n';
        return false;
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        reason = file.errorString();
        return fail();
    }
    auto writeOut = [&file, &reason](const QByteArray &bytes) {
        if (file.write(bytes) == bytes.size())
            return true;
        // A short write leaves no error in the file object; errno tells why.
        reason = file.error() != QFileDevice::NoError ? file.errorString()
                                                      : QString::fromLocal8Bit(std::strerror(errno ? errno : EIO));
        return false;
    };
    const qint64 total = m_aRows.size();
    QByteArray buffer("\xEF\xBB\xBF");
    buffer.reserve(1 << 20);
    bool ok = true;
    for (qint64 i = 0; ok && i < total; ++i) {
        buffer += csvLine(m_aRows.at(i)).toUtf8();
        if (buffer.size() >= (1 << 20)) {
            errno = 0;
            ok = writeOut(buffer);
            buffer.clear();
        }
        if ((i + 1) % kProgressStep == 0 && !Progress(i + 1, total))
            return fail();
    }
    if (ok && !buffer.isEmpty()) {
        errno = 0;
        ok = writeOut(buffer);
    }
    if (!ok)
        return fail();
    file.close();
    if (m_bBakPending) {
        // The old file is kept as "<name>.bak" just before it is replaced, once: a .bak
        // that is already there holds the earliest content and is never overwritten (the
        // file itself keeps every row since). Like the rest of the backup, a failure here
        // does not stop the export: the new file keeps the old rows.
        if (!QFileInfo::exists(m_strFile + QStringLiteral(".bak")))
            WriteTextBackup();
        m_bBakPending = false;
        m_oldBytes.clear();
    }
    if (!replaceWithTemp(tempPath, target, &reason))
        return fail();
    return true;
}

namespace {

// Builds a workbook in libxlsxwriter; the first failure is kept and stops the rest.
class BookWriter {
public:
    BookWriter(const QString &path, bool constantMemory)
    {
        const QByteArray native = QFile::encodeName(path);
        // The library's scratch files go beside the workbook, not into the system's
        // temporary folder (which may be small, or full).
        m_tmpdir = QFile::encodeName(QFileInfo(path).absolutePath());
        lxw_workbook_options options{};
        options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
        options.tmpdir = m_tmpdir.data();
        options.use_zip64 = LXW_FALSE;
        m_book = workbook_new_opt(native.constData(), &options);
        if (!m_book)
            m_error = QStringLiteral("cannot start a workbook");
    }
    ~BookWriter()
    {
        if (m_book)
            lxw_workbook_free(m_book);
    }
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    lxw_worksheet *addSheet(const QString &name)
    {
        if (!ok())
            return nullptr;
        const QByteArray utf8 = name.toUtf8();
        lxw_worksheet *sheet = workbook_add_worksheet(m_book, utf8.constData());
        if (!sheet)
            m_error = QStringLiteral("cannot add the sheet %1").arg(name);
        Xlsx::Sheet count;
        count.name = name;
        m_written.sheets.append(count);
        m_lastRow = -1;
        return sheet;
    }

    void check(lxw_error e, int row, int column)
    {
        if (e != LXW_NO_ERROR) {
            if (ok())
                m_error = QStringLiteral("cell %1 of row %2: %3").arg(column + 1).arg(row + 1).arg(lxwReason(e));
            return;
        }
        // Counted, so that the finished file can be checked against what went in.
        Xlsx::Sheet &count = m_written.sheets.last();
        ++count.cellCount;
        if (row != m_lastRow) {
            ++count.rowCount;
            m_lastRow = row;
        }
    }

    // The number formats the cells of the workbook read refer to.
    void setFormats(const QList<Xlsx::NumFormat> &formats)
    {
        m_formats = formats;
        m_made.fill(nullptr, formats.size());
    }

    lxw_format *format(quint16 index)
    {
        if (index == 0 || index >= m_made.size() || !m_book)
            return nullptr;
        if (!m_made.at(index)) {
            lxw_format *f = workbook_add_format(m_book);
            const Xlsx::NumFormat &n = m_formats.at(index);
            if (f && !n.code.isEmpty())
                format_set_num_format(f, n.code.toUtf8().constData());
            else if (f)
                format_set_num_format_index(f, uint8_t(n.builtin));
            m_made[index] = f;
        }
        return m_made.at(index);
    }

    // The sheets with the numbers of rows and cells written to them.
    const Xlsx::Book &written() const { return m_written; }

    void text(lxw_worksheet *sheet, int row, int column, const QString &value)
    {
        if (value.isEmpty())
            return;
        const QByteArray utf8 = cellText(value);
        check(worksheet_write_string(sheet, lxw_row_t(row), lxw_col_t(column), utf8.constData(), nullptr),
              row, column);
    }

    // Writes the cell c of row fromRow of the sheet from into row (the same row unless
    // the rows have moved).
    void cell(lxw_worksheet *sheet, const Xlsx::Sheet &from, int fromRow, int row, const Xlsx::Cell &c)
    {
        const lxw_row_t r = lxw_row_t(row);
        const lxw_col_t col = lxw_col_t(c.column);
        const bool hasFormula = c.hasFormula;
        const QByteArray formula =
            hasFormula ? from.formulas.value(Xlsx::Sheet::formulaKey(fromRow, c.column)).toUtf8() : QByteArray();
        lxw_format *fmt = format(c.format);
        lxw_error e = LXW_NO_ERROR;
        switch (c.kind) {
        case Xlsx::Cell::Number:
            e = hasFormula ? worksheet_write_formula_num(sheet, r, col, formula.constData(), fmt, c.number)
                           : worksheet_write_number(sheet, r, col, c.number, fmt);
            break;
        case Xlsx::Cell::Boolean:
            e = hasFormula ? worksheet_write_formula_num(sheet, r, col, formula.constData(), fmt, c.number)
                           : worksheet_write_boolean(sheet, r, col, int(c.number), fmt);
            break;
        case Xlsx::Cell::Text:
        case Xlsx::Cell::Error: {
            const QByteArray utf8 = cellText(c.text);
            if (hasFormula)
                e = worksheet_write_formula_str(sheet, r, col, formula.constData(), fmt, utf8.constData());
            else if (!c.text.isEmpty())
                e = worksheet_write_string(sheet, r, col, utf8.constData(), fmt);
            else
                return;
            break;
        }
        }
        check(e, row, c.column);
    }

    // Writes the file and frees the workbook.
    bool close()
    {
        if (!m_book)
            return false;
        lxw_workbook *book = m_book;
        m_book = nullptr;
        errno = 0;
        const lxw_error e = workbook_close(book);
        if (e != LXW_NO_ERROR && ok()) {
            m_error = lxwReason(e);
            if (errno)
                m_error += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return ok();
    }

private:
    lxw_workbook *m_book = nullptr;
    QByteArray m_tmpdir;
    QString m_error;
    QList<Xlsx::NumFormat> m_formats;
    QList<lxw_format *> m_made;
    Xlsx::Book m_written;
    int m_lastRow = -1;
};

// Reads the finished file back and compares its sheets, rows and cells with what was
// written. The library does not report every failed write of its scratch files, so a
// workbook that closed without an error may still be short.
QString checkWritten(const QString &path, const Xlsx::Book &written)
{
    Xlsx::Book found;
    QString reason;
    if (!Xlsx::countBook(path, &found, &reason))
        return QStringLiteral("the new workbook cannot be read back (%1)").arg(reason);
    if (found.sheets.size() != written.sheets.size())
        return QStringLiteral("the new workbook holds %1 sheets instead of %2")
            .arg(found.sheets.size())
            .arg(written.sheets.size());
    for (qsizetype i = 0; i < written.sheets.size(); ++i) {
        const Xlsx::Sheet &w = written.sheets.at(i);
        const Xlsx::Sheet &f = found.sheets.at(i);
        if (f.name != w.name || f.rowCount != w.rowCount || f.cellCount != w.cellCount)
            return QStringLiteral("the new workbook is incomplete: sheet %1 holds %2 rows and %3 cells "
                                  "instead of %4 rows and %5 cells")
                .arg(w.name)
                .arg(f.rowCount)
                .arg(f.cellCount)
                .arg(w.rowCount)
                .arg(w.cellCount);
    }
    return {};
}

} // namespace

bool CExcelSheet::FlushWorkbook()
{
    if (m_aHeaderFields.isEmpty()) {
        m_strError = QLatin1String(kErrNoHeader);
        return false;
    }
    const QString target = resolveTarget(m_strFile);
    QFileInfo targetInfo(target);
    if (targetInfo.exists() && !targetInfo.isWritable()) {
        m_strError = QLatin1String(kErrWriting) + QStringLiteral("Existing file is not writable\n");
        return false;
    }

    // The new workbook is made beside the target, then put in its place.
    QString tempPath;
    {
        QString reason;
        if (!makeTempFile(targetInfo.absolutePath(), &tempPath, &reason)) {
            m_strError = QLatin1String(kErrWriting) + reason + u'\n';
            return false;
        }
    }
    auto fail = [&](const QString &reason) {
        QFile::remove(tempPath);
        if (!m_bCancelled)
            m_strError = QLatin1String(kErrWriting) + reason + u'\n';
        return false;
    };

    qint64 total = m_aRows.size();
    for (const Xlsx::Sheet &s : std::as_const(m_book.sheets))
        total += s.rows.size();
    if (m_bBackupPending)
        total += m_backup.rows.size();
    qint64 done = 0;
    auto step = [&]() { return ++done % kProgressStep != 0 || Progress(done, total); };

    BookWriter book(tempPath, m_bConstantMemory);
    book.setFormats(m_book.formats);
    lxw_worksheet *firstShown = nullptr; // the sheet that is open when the workbook is
    bool firstHidden = false;
    auto writeCopy = [&](const Xlsx::Sheet &s, const QString &name) {
        lxw_worksheet *sheet = book.addSheet(name);
        if (sheet && s.hidden) {
            if (!firstShown)
                firstHidden = true;
            worksheet_hide(sheet);
        } else if (sheet && !firstShown) {
            firstShown = sheet;
        }
        for (const Xlsx::Row &row : s.rows) {
            if (!book.ok())
                return false;
            for (const Xlsx::Cell &c : row.cells)
                book.cell(sheet, s, row.row, row.row, c);
            if (!step())
                return false;
        }
        return book.ok();
    };
    auto writeTable = [&]() {
        lxw_worksheet *sheet = book.addSheet(m_strSheet);
        if (!sheet)
            return false;
        if (!firstShown)
            firstShown = sheet;
        const int columns = int(m_aHeaderFields.size());
        // Columns wide enough for the header and the first rows.
        for (int c = 0; c < columns; ++c) {
            int width = displayWidth(m_aHeaderFields.at(c));
            for (qsizetype r = 1; r < std::min<qsizetype>(m_aRows.size(), 200); ++r)
                if (c < m_aRows.at(r).size())
                    width = std::max(width, displayWidth(m_aRows.at(r).at(c)));
            worksheet_set_column(sheet, lxw_col_t(c), lxw_col_t(c), std::clamp(width + 2, 8, 50), nullptr);
        }
        for (qsizetype r = 0; r < m_aRows.size(); ++r) {
            const QStringList &fields = m_aRows.at(r);
            const qsizetype n = std::min<qsizetype>(fields.size(), columns);
            const int origin = m_aOrigin.value(r, -1);
            if (origin < 0) {
                for (qsizetype c = 0; c < n; ++c)
                    book.text(sheet, int(r), int(c), fields.at(c));
            } else {
                // A row of the sheet as it was: each cell with its own type (number,
                // formula, true/false), unless its text has been changed since.
                const Xlsx::Row &was = m_old.rows.at(origin);
                qsizetype k = 0;
                for (qsizetype c = 0; c < n; ++c) {
                    while (k < was.cells.size() && was.cells.at(k).column < c)
                        ++k;
                    if (k < was.cells.size() && was.cells.at(k).column == c &&
                        was.cells.at(k).displayText() == fields.at(c))
                        book.cell(sheet, m_old, was.row, int(r), was.cells.at(k));
                    else
                        book.text(sheet, int(r), int(c), fields.at(c));
                }
            }
            if (!book.ok() || !step())
                return false;
        }
        return book.ok();
    };

    bool ok = true;
    for (int i = 0; ok && i < m_book.sheets.size(); ++i)
        ok = i == m_nSheetIndex ? writeTable() : writeCopy(m_book.sheets.at(i), m_book.sheets.at(i).name);
    if (ok && m_nSheetIndex < 0)
        ok = writeTable();
    if (ok && m_bBackupPending)
        ok = writeCopy(m_backup, kBackupSheet);
    if (!ok)
        return fail(book.error());
    // A hidden sheet cannot be the open one.
    if (firstHidden && firstShown)
        worksheet_activate(firstShown);
    const Xlsx::Book written = book.written();
    if (!book.close())
        return fail(book.error());
    if (const QString bad = checkWritten(tempPath, written); !bad.isEmpty())
        return fail(bad);

    if (QString reason; !replaceWithTemp(tempPath, target, &reason))
        return fail(reason);

    // The backup sheet is in the file now; later flushes find it there.
    if (m_bBackupPending) {
        m_bBackupPending = false;
        m_book.sheets.append(std::move(m_backup));
        m_backup = {};
    }
    if (m_nSheetIndex < 0) {
        // A new sheet was written last; later flushes keep it there.
        m_nSheetIndex = int(m_book.sheets.size());
        Xlsx::Sheet placeholder;
        placeholder.name = m_strSheet;
        m_book.sheets.append(placeholder);
    }
    if (!m_bHasContent) {
        m_bHasContent = true;
        m_nColumnCount = int(m_aHeaderFields.size());
    }
    return true;
}
