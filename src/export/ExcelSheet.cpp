/*
 * Writes CExcelSheet's table of texts either as a CSV file or into an .xlsx workbook. The
 * constructor loads what the target already holds: LoadText reads every row of a text file, while
 * LoadWorkbook opens an Xlsx::Appender and keeps only the header row, counting the sheet's other
 * rows as hidden. PutRow and SetHeaderRow change the rows in memory, and outside a batch each
 * change is flushed at once. Flush chooses FlushText, FlushAppend or FlushNewWorkbook; each one
 * writes to a SafeFile temporary path and commits only after that write succeeds. BookWriter wraps
 * libxlsxwriter for a new workbook and counts rows and cells so the finished file can be read back
 * and compared.
 */
#include "export/ExcelSheet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "store/SafeFile.h"
#include "workbook/BookCheck.h"
#include "workbook/Numbers.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

const QString CExcelSheet::kBackupSheet = QStringLiteral("SheetBackup");

namespace {

const char kErrOpening[] = "Error in opening file\n";
const char kErrWriting[] = "Error writing file\n";
const char kErrDuplicate[] = "Duplicate header row field:%1\n";
const char kErrAddingHeaders[] = "Problems with adding headers\n";
const char kErrNarrowHeader[] =
    "Number of columns in new header row cannot be less than the number "
    "of columns in previous header row";
const char kErrNoHeader[] = "No header row. Add header row first\n";
const char kErrTooWide[] =
    "Number of columns to be added cannot be greater than the number of fields\n";
const char kErrRowBeyond[] = "Desired row is greater than total number of rows in spreadsheet\n";
const char kErrBadRow[] = "Invalid row number\n";
const char kErrCancelled[] = "Writing was cancelled\n";
const char kErrKeptRows[] =
    "Rows already in the workbook are kept as they are; new rows go after them\n";
const char kErrTooManyRows[] = "A worksheet holds at most %1 rows (行数超出工作表的上限)\n";
const char kErrTooManyColumns[] = "A worksheet holds at most %1 columns (列数超出工作表的上限)\n";

// Progress is reported only when the row count reaches a multiple of this step, so a flush of
// fewer than 1024 rows never calls the handler.
constexpr qint64 kProgressStep = 1024;

// ---- workbook writing ----

int displayWidth(const QString &s) {
    // Estimates how many columns a text takes up: code units from 0x2E80 up count as two, all
    // others as one. For example, "ab" followed by two such characters gives 6.
    int w = 0;
    for (QChar ch : s)
        w += ch.unicode() >= 0x2E80 ? 2 : 1;
    return w;
}

QString lxwReason(lxw_error e) {
    return QString::fromUtf8(lxw_strerror(e));
}

// Builds a new workbook in libxlsxwriter; the first failure is kept and stops the rest.
class BookWriter {
public:
    // If workbook_new_opt fails, m_book stays null and the error is set; every later call then
    // fails without replacing that first error.
    BookWriter(const QString &path, bool constantMemory) {
        const QByteArray native = QFile::encodeName(path);
        // The library's scratch files go beside the workbook, not into the system's
        // temporary folder (which may be small, or full).
        m_tmpdir = QFile::encodeName(QFileInfo(path).absolutePath());
        // options.tmpdir points into the member m_tmpdir rather than into a local, so the pointer
        // stays valid for as long as the writer exists.
        lxw_workbook_options options{};
        options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
        options.tmpdir = m_tmpdir.data();
        options.use_zip64 = LXW_FALSE;
        m_book = workbook_new_opt(native.constData(), &options);
        if (!m_book)
            m_error = QStringLiteral("cannot start a workbook");
    }
    // close() sets m_book to null after handing it to workbook_close, so this destructor frees
    // only a workbook that was never closed.
    ~BookWriter() {
        if (m_book)
            lxw_workbook_free(m_book);
    }
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    int cut() const { return m_cut; }
    qint64 rows() const { return m_rows; }
    qint64 cells() const { return m_cells; }

    // A writer that has already failed still returns null here, but the first error message is
    // kept.
    lxw_worksheet *addSheet(const QString &name) {
        const QByteArray utf8 = name.toUtf8();
        lxw_worksheet *sheet = m_book ? workbook_add_worksheet(m_book, utf8.constData()) : nullptr;
        if (!sheet && ok())
            m_error = QStringLiteral("cannot add the sheet %1").arg(name);
        return sheet;
    }

    // Only the first failure is recorded, and a failed cell is not counted. A new row is counted
    // whenever the row index differs from the previous cell's row, so this relies on cells
    // arriving row by row: writes to rows 0, 0, 1 count 2 rows and 3 cells.
    void check(lxw_error e, int row, int column) {
        if (e != LXW_NO_ERROR) {
            if (ok())
                m_error = QStringLiteral("cell %1 of row %2: %3")
                              .arg(column + 1)
                              .arg(row + 1)
                              .arg(lxwReason(e));
            return;
        }
        // Counted, so that the finished file can be checked against what went in.
        ++m_cells;
        if (row != m_lastRow) {
            ++m_rows;
            m_lastRow = row;
        }
    }

    // An empty value writes no cell and is not counted, so the counts checked later cover only
    // cells that were really written.
    void text(lxw_worksheet *sheet, int row, int column, const QString &value, bool figure) {
        if (value.isEmpty())
            return;
        // In a figure column, a text that Numbers::figureValue accepts is stored as a number;
        // every other text is stored as a string.
        double number = 0;
        if (figure && Numbers::figureValue(value, &number)) {
            check(worksheet_write_number(sheet, lxw_row_t(row), lxw_col_t(column), number, nullptr),
                  row, column);
            return;
        }
        bool cut = false;
        // If the escaped text exceeds the limit, the source is shortened by the overshoot and
        // escaped again, and this repeats until it fits. For example, a result 10 characters too
        // long drops 10 source characters; if the escapes still push it over, the loop runs once
        // more. Each cell that is cut adds one to m_cut.
        QString stored = Xlsx::cellText(value, &cut);
        // The limit holds for what is stored: escapes count with all their characters.
        for (qsizetype keep = value.size(); stored.size() > Xlsx::kMaxCellChars;) {
            keep -= stored.size() - Xlsx::kMaxCellChars;
            stored = Xlsx::cellText(value.left(keep), &cut);
            cut = true;
        }
        // Counts cells, not cut characters: a cell that needed several passes of the loop still
        // counts once.
        if (cut)
            ++m_cut;
        const QByteArray utf8 = stored.toUtf8();
        check(worksheet_write_string(sheet, lxw_row_t(row), lxw_col_t(column), utf8.constData(),
                                     nullptr),
              row, column);
    }

    // Writes the file and frees the workbook.
    bool close() {
        // m_book is cleared before the close call, so the workbook is handed over exactly once,
        // whether the close succeeds or fails.
        if (!m_book)
            return false;
        lxw_workbook *book = m_book;
        m_book = nullptr;
        // errno is reset first, so any errno appended to the message comes from this close and not
        // from an earlier call.
        errno = 0;
        const lxw_error e = workbook_close(book);
        if (e != LXW_NO_ERROR && ok()) {
            m_error = lxwReason(e);
            if (errno)
                m_error +=
                    QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return ok();
    }

private:
    lxw_workbook *m_book = nullptr;
    QByteArray m_tmpdir;
    QString m_error;
    int m_cut = 0;
    qint64 m_rows = 0;
    qint64 m_cells = 0;
    int m_lastRow = -1;
};

} // namespace

// The sheet name is kept only in workbook mode. Load runs here, so IsReady and GetError already
// describe the target as soon as the constructor returns.
CExcelSheet::CExcelSheet(const QString &file, const QString &sheet, bool makeBackup,
                         const ProgressFn &loadProgress)
    : m_bMakeBackup(makeBackup), m_bExcelMode(IsWorkbookName(file)), m_strFile(file) {
    if (m_bExcelMode)
        m_strSheet = sheet;
    Load(loadProgress);
}

CExcelSheet::~CExcelSheet() = default;

bool CExcelSheet::IsWorkbookName(const QString &file) {
    return file.endsWith(QLatin1String(".xlsx"), Qt::CaseInsensitive) || IsMacroBookName(file);
}

bool CExcelSheet::IsMacroBookName(const QString &file) {
    return file.endsWith(QLatin1String(".xlsm"), Qt::CaseInsensitive);
}

// Negative columns and columns beyond Xlsx::kMaxColumns are dropped. The list grows only as far as
// the highest column given, and value(c) reads false past its end. For example, {3, -1} gives
// false, false, false, true.
void CExcelSheet::SetFigureColumns(const QList<int> &columns) {
    m_aFigure.clear();
    for (int c : columns) {
        if (c < 0 || c >= Xlsx::kMaxColumns)
            continue;
        if (m_aFigure.size() <= c)
            m_aFigure.resize(c + 1, false);
        m_aFigure[c] = true;
    }
}

bool CExcelSheet::Load(const ProgressFn &progress) {
    return m_bExcelMode ? LoadWorkbook(progress) : LoadText();
}

// Clearing m_bReady makes every later Flush return false at once, and the error keeps the message
// given here.
void CExcelSheet::Refuse(const QString &message) {
    m_bReady = false;
    m_strMessage = message;
    m_strError = QLatin1String(kErrOpening) + message + u'\n';
}

// A false result does not always mean failure: for a new or empty workbook it only means there was
// nothing to load, and m_bReady stays true.
bool CExcelSheet::LoadWorkbook(const ProgressFn &progress) {
    QFileInfo info(m_strFile);
    // A zero-length regular file counts as new, just like a missing file.
    const bool isNew = !info.exists() || (info.isFile() && info.size() == 0);
    // A workbook with macros is only added to: a new one would need macros this program
    // does not have, and under that name a spreadsheet program refuses a workbook without.
    if (isNew && IsMacroBookName(m_strFile)) {
        Refuse(QStringLiteral("“%1”不存在。本程序只能向已有的启用宏的工作簿(.xlsm)中添加行，"
                              "不能新建这种工作簿。请另选一个文件名，或保存为.xlsx文件。")
                   .arg(info.fileName()));
        return false;
    }
    // A new workbook (or an empty file) has nothing to keep.
    if (isNew)
        return false;
    // An existing path that is not a regular file, such as a folder, is refused.
    if (!info.isFile()) {
        Refuse(QStringLiteral("“%1”不是文件，无法写入。").arg(info.fileName()));
        return false;
    }
    auto appender = std::make_unique<Xlsx::Appender>();
    QString reason;
    bool cancelled = false;
    // A cancelled load leaves m_strMessage unchanged and sets WasCancelled instead of giving a
    // reason for refusing.
    if (!appender->open(m_strFile, m_strSheet, kBackupSheet, &reason, progress, &cancelled)) {
        if (cancelled) {
            m_bReady = false;
            m_bCancelled = true;
            m_strError = QLatin1String(kErrCancelled);
        } else {
            Refuse(reason);
        }
        return false;
    }
    // Every piece of table state is reset here because FlushAppend calls this method again after
    // each write.
    m_appender = std::move(appender);
    m_aRows.clear();
    m_aFromFile.clear();
    m_aHeaderFields.clear();
    m_nHidden = 0;
    m_nOldHeaderWidth = 0;
    m_nColumnCount = 0;
    m_nRowCount = 0;
    m_nRowCursor = 1;
    m_bHasContent = false;
    // A sheet without any cell is new; one whose cells only carry formatting keeps its
    // columns, and the titles go after them as after a header.
    if (!m_appender->hasSheet() || (m_appender->lastRow() == 0 && m_appender->header().isEmpty()))
        return false;                     // the sheet is new or empty: the header comes first
    // From here on, the sheet's name, header and last row come from the workbook itself.
    m_strSheet = m_appender->sheetName(); // as the workbook spells it
    m_aHeaderFields = m_appender->header();
    m_nOldHeaderWidth = int(m_aHeaderFields.size());
    m_aRows << m_aHeaderFields;
    m_aFromFile << true;
    // Everything below the header stays unread in the file. With lastRow 5, four rows are hidden
    // and the row count is 5. With lastRow 0 but a header present, nothing is hidden and the count
    // is 1.
    m_nHidden = std::max(m_appender->lastRow(), 1) - 1;
    m_nColumnCount = int(m_aHeaderFields.size());
    m_nRowCount = std::max(m_appender->lastRow(), 1);
    m_bHasContent = true;
    return true;
}

// A missing file only sets m_strError; the writer stays ready, so a new file can be written. A
// file that exists but cannot be read, is too large, or is not text is refused instead.
bool CExcelSheet::LoadText() {
    QFile f(m_strFile);
    if (!f.exists()) {
        m_strError = QLatin1String(kErrOpening);
        return false;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        // An existing file that cannot be read is never replaced.
        Refuse(f.errorString());
        return false;
    }
    // The size is checked before readAll, so an oversized file is never loaded into memory.
    if (f.size() > Xlsx::kMaxUnpackedBytes) {
        Refuse(QStringLiteral("文件太大 (the file is larger than %1 MB)")
                   .arg(Xlsx::kMaxUnpackedBytes >> 20));
        return false;
    }
    m_oldBytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        Refuse(f.errorString());
        m_oldBytes.clear();
        return false;
    }
    // Old rows are read as they are: always split at commas, apostrophes kept, so that
    // they are written back exactly as they were.
    QString encoding, why;
    // Separator detection and unguarding are turned off so that the old rows keep their original
    // fields.
    Csv::ReadOptions options;
    options.detectSeparator = false;
    options.unguard = false;
    if (!Csv::parse(m_oldBytes, &m_aRows, &encoding, &why, options)) {
        Refuse(QStringLiteral("文件不是文本文件 (not a text file in UTF-8 or GB18030)"));
        m_oldBytes.clear();
        return false;
    }
    // A blank line goes back as one empty field.
    for (QStringList &row : m_aRows)
        if (row.isEmpty())
            row << QString();
    // Loaded rows are marked as coming from the file, so FlushText passes them to Csv::line with
    // false as its second argument, while new rows get true.
    m_aFromFile = QList<bool>(m_aRows.size(), true);
    m_aHeaderFields = m_aRows.isEmpty() ? QStringList() : m_aRows.constFirst();
    m_nRowCount = int(m_aRows.size());
    m_nColumnCount = 0;
    for (const QStringList &row : std::as_const(m_aRows))
        m_nColumnCount = std::max(m_nColumnCount, int(row.size()));
    m_nRowCursor = 1;
    // A backup is kept only when some row has a field; m_oldBytes is released at once when no
    // backup is pending.
    if (m_nColumnCount != 0) {
        m_bHasContent = true;
        m_bBakPending = m_bMakeBackup;
    }
    if (!m_bBakPending)
        m_oldBytes.clear();
    return true;
}

QStringList CExcelSheet::BlankRow() const {
    QStringList row;
    // In workbook mode each padding cell is a single space, not an empty text, so BookWriter::text
    // writes it rather than skipping it.
    const QString blank = m_bExcelMode ? QStringLiteral(" ") : QString();
    for (int i = 0; i < m_nColumnCount; ++i)
        row << blank;
    return row;
}

// On an empty table, the column count is set first so that PutRow's check that a header is not
// narrower than before passes for these fields. The row count then becomes at least 1.
bool CExcelSheet::SetHeaderRow(const QStringList &fields, bool replace) {
    if (!m_bHasContent) {
        m_nColumnCount = int(fields.size());
        if (!PutRow(fields, 1, true))
            return false;
        m_nRowCount = std::max(m_nRowCount, 1);
        return true;
    }
    // Replacing row 1 goes straight to PutRow, which enforces its own rules for headers.
    if (replace)
        return PutRow(fields, 1, true);

    // When adding titles, row 1 is read and the new fields are placed after the existing ones.
    QStringList work;
    if (!GetRowFields(work, 1))
        return false;
    // This check finds new names that are already in the header; PutRow then also refuses names
    // that repeat within the new fields themselves.
    if (m_bExcelMode) {
        for (const QString &name : fields) {
            if (!name.isEmpty() && work.contains(name)) {
                m_strError = QString::fromLatin1(kErrDuplicate).arg(name);
                return false;
            }
        }
    }
    work += fields;
    // Whatever PutRow reported is replaced by the general message about adding headers.
    if (!PutRow(work, 1, true)) {
        m_strError = QLatin1String(kErrAddingHeaders);
        return false;
    }
    m_nColumnCount = std::max(m_nColumnCount, int(work.size()));
    return true;
}

// Negative rows are refused. Row 0 appends, a row within the table inserts or replaces, and a row
// past the end first adds padding rows.
bool CExcelSheet::PutRow(const QStringList &values, int row, bool replace) {
    if (row < 0) {
        m_strError = QLatin1String(kErrBadRow);
        return false;
    }
    // Rows of an existing workbook stay as they are: its header may only grow.
    if (m_nHidden > 0 && row >= 2 && row <= 1 + m_nHidden) {
        m_strError = QLatin1String(kErrKeptRows);
        return false;
    }
    // In an existing workbook, row 1 can only be replaced, and its first m_nOldHeaderWidth titles
    // must stay exactly as they were.
    if (m_appender && m_bHasContent && row == 1 &&
        (!replace ||
         values.mid(0, m_nOldHeaderWidth) != m_aHeaderFields.mid(0, m_nOldHeaderWidth))) {
        m_strError = QLatin1String(kErrKeptRows);
        return false;
    }
    // The rows the sheet would have; a workbook's sheet ends at its last row, and no
    // table is padded with blank rows beyond that.
    const qint64 rowsAfter = row == 0 || (row <= m_nRowCount && !replace)
                                 ? qint64(m_nRowCount) + 1
                                 : std::max<qint64>(m_nRowCount, row);
    // Worked through with a row count of 5: row 0 gives 6, inserting at row 3 gives 6, replacing
    // row 3 gives 5, and row 9 gives 9. In text mode the limit applies only when a row is written
    // past the end.
    if ((m_bExcelMode || row > m_nRowCount) && rowsAfter > Xlsx::kMaxRows) {
        m_strError = QString::fromUtf8(kErrTooManyRows).arg(Xlsx::kMaxRows);
        return false;
    }
    if (values.size() > Xlsx::kMaxColumns) {
        m_strError = QString::fromUtf8(kErrTooManyColumns).arg(Xlsx::kMaxColumns);
        return false;
    }
    // In workbook mode, row 1 sets the column count, and that count may only grow.
    if (row == 1) {
        if (m_bExcelMode) {
            // Empty header cells name no field and may repeat.
            for (qsizetype i = 0; i < values.size(); ++i) {
                // Finds an exact later repeat of a non-empty title.
                if (!values.at(i).isEmpty() && values.indexOf(values.at(i), i + 1) >= 0) {
                    m_strError = QString::fromLatin1(kErrDuplicate).arg(values.at(i));
                    return false;
                }
            }
            // Measured against m_nColumnCount, which SetHeaderRow sets before it calls PutRow.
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

    // The table holds row 1 and the rows after the unread ones.
    const int tableRows = int(m_aRows.size());
    // at is 0 only for row 0, because hidden rows have already been refused above.
    const int at = row > 1 ? row - m_nHidden : row;
    if (at == 0) {
        m_aRows.append(values);
        m_aFromFile.append(false);
    } else if (at <= tableRows) {
        if (replace) {
            m_aRows[at - 1] = values;
            m_aFromFile[at - 1] = false;
        } else {
            m_aRows.insert(at - 1, values);
            m_aFromFile.insert(at - 1, false);
        }
    } else {
        // The padding uses the column count in effect after the checks above.
        const QStringList blank = BlankRow();
        while (m_aRows.size() < at - 1) {
            m_aRows.append(blank);
            m_aFromFile.append(false);
        }
        m_aRows.append(values);
        m_aFromFile.append(false);
        m_nRowCursor = row;
    }
    // The row count always equals the rows held in memory plus the hidden ones.
    m_nRowCount = int(m_aRows.size()) + m_nHidden;
    // With no batch open, each PutRow rewrites the whole file.
    if (!m_bBatch)
        return Flush();
    return true;
}

// A row past the count is an error, but a cursor (row 0) that has run past the end returns false
// and leaves the error text unchanged.
bool CExcelSheet::GetRowFields(QStringList &fields, int row) {
    if (row > m_nRowCount || row < 0) {
        m_strError = QLatin1String(kErrRowBeyond);
        return false;
    }
    // The cursor moves past each row that is read, so repeated calls with 0 step through the rows
    // in order.
    int wanted = row == 0 ? m_nRowCursor : row;
    if (wanted > m_nRowCount)
        return false;
    if (m_nHidden > 0 && wanted >= 2 && wanted <= 1 + m_nHidden) {
        // Rows of an existing workbook are not read into memory.
        m_strError = QLatin1String(kErrKeptRows);
        return false;
    }
    // Row 1 is index 0, and later rows are shifted by the hidden count. For example, with 4 hidden
    // rows, row 6 is index 1.
    fields = m_aRows.at(wanted > 1 ? wanted - m_nHidden - 1 : 0);
    m_nRowCursor = wanted + 1;
    return true;
}

void CExcelSheet::StartBatch() {
    m_bBatch = true;
}

// Returning false marks the flush as cancelled; the fail lambdas then keep this message instead of
// writing their own.
bool CExcelSheet::Progress(qint64 done, qint64 total) {
    if (m_progress && !m_progress(done, total)) {
        m_bCancelled = true;
        m_strError = QLatin1String(kErrCancelled);
        return false;
    }
    return true;
}

// An unready writer keeps the error from loading, and nothing is written.
bool CExcelSheet::Flush() {
    if (!m_bReady)
        return false; // m_strError still tells why the file could not be read
    // The cancel flag, cut count and message describe only the current attempt, so they are
    // cleared first.
    m_bCancelled = false;
    m_nCutCells = 0;
    m_strMessage.clear();
    const bool ok = m_bExcelMode ? FlushWorkbook() : FlushText();
    // The batch ends only on success. After a failure the rows stay in memory and a later Flush
    // writes them again.
    if (ok)
        m_bBatch = false;
    return ok;
}

// Rows are collected into a buffer of about one mebibyte at a time, so memory stays bounded
// however large the table is.
bool CExcelSheet::FlushText() {
    SafeFile file(m_strFile);
    QString reason;
    auto fail = [&]() {
        if (!m_bCancelled) {
            m_strError = QLatin1String(kErrWriting) + reason + u'\n';
            m_strMessage = QStringLiteral("写入文件时出错，原文件保持不变 (%1)").arg(reason);
        }
        return false;
    };
    auto failWrite = [&]() {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        return fail();
    };
    if (!file.open(&reason))
        return fail();
    const qint64 total = m_aRows.size();
    QByteArray buffer("\xEF\xBB\xBF");
    buffer.reserve(1 << 20);
    for (qint64 i = 0; i < total; ++i) {
        buffer += Csv::line(m_aRows.at(i), !m_aFromFile.value(i)).toUtf8();
        // writeAll reports failure through errno, which failWrite turns into the reason.
        if (buffer.size() >= (1 << 20)) {
            if (!SafeFile::writeAll(file.handle(), buffer.constData(), buffer.size()))
                return failWrite();
            buffer.clear();
        }
        if ((i + 1) % kProgressStep == 0 && !Progress(i + 1, total))
            return fail();
    }
    if (!buffer.isEmpty() && !SafeFile::writeAll(file.handle(), buffer.constData(), buffer.size()))
        return failWrite();
    // The backup is written before the commit and only once; a write failure here is ignored.
    if (m_bBakPending) {
        // The old file is kept as "<name>.bak" just before it is replaced, once: a .bak
        // that is already there holds the earliest content and is never overwritten (the
        // file itself keeps every row since). Like the rest of the backup, a failure here
        // does not stop the export: the new file keeps the old rows.
        const QString bak = m_strFile + QStringLiteral(".bak");
        if (!QFileInfo::exists(bak)) {
            QString ignored;
            SafeFile::writeFile(bak, m_oldBytes, &ignored);
        }
        m_bBakPending = false;
        m_oldBytes.clear();
    }
    // Until the commit succeeds, the old file stays in place.
    if (!file.commit(&reason))
        return fail();
    // After a commit every row counts as read from the file, so later flushes pass it to Csv::line
    // the same way as the rows that were loaded.
    m_aFromFile.fill(true);
    return true;
}

bool CExcelSheet::FlushWorkbook() {
    // A workbook cannot be written without a header row.
    if (m_aHeaderFields.isEmpty()) {
        m_strError = QLatin1String(kErrNoHeader);
        return false;
    }
    QFileInfo targetInfo(m_strFile);
    // A read-only target is refused before any temporary file is made.
    if (targetInfo.exists() && !targetInfo.isWritable()) {
        m_strError = QLatin1String(kErrWriting) + QStringLiteral("Existing file is not writable\n");
        m_strMessage = QStringLiteral("文件“%1”是只读的，无法写入。").arg(targetInfo.fileName());
        return false;
    }
    return m_appender ? FlushAppend() : FlushNewWorkbook();
}

bool CExcelSheet::FlushAppend() {
    SafeFile file(m_strFile);
    QString reason;
    // When the flush was cancelled, the message set by Progress is kept.
    auto fail = [&](const QString &why) {
        if (!m_bCancelled) {
            m_strMessage = why;
            m_strError = QLatin1String(kErrWriting) + why + u'\n';
        }
        return false;
    };
    // minizip writes the package by its name.
    if (!file.open(&reason) || !file.close(&reason))
        return fail(reason);
    // The plan holds only the titles added after the old header and the rows after row 1, which
    // are the new ones.
    Xlsx::Appender::Plan plan;
    plan.addedTitles = m_aHeaderFields.mid(m_nOldHeaderWidth);
    plan.rows = m_aRows.mid(1);
    plan.figureColumns = m_aFigure;
    plan.makeBackup = m_bMakeBackup;
    int cut = 0;
    bool cancelled = false;
    // The appender writes the whole package to the temporary path, copying the sheet's old content
    // to the backup sheet as the plan asks.
    if (!m_appender->write(
            file.tempPath(), plan, &cut, &reason,
            [this](qint64 done, qint64 total) { return Progress(done, total); }, &cancelled))
        return fail(reason);
    if (!file.commit(&reason))
        return fail(reason);
    // The cut count is recorded only after the commit has succeeded.
    m_nCutCells = cut;
    // The file holds the rows now; later flushes add to it as it is.
    const bool batch = m_bBatch;
    // The workbook is reopened so that the rows just written become hidden and the next flush adds
    // rows after them.
    m_appender.reset();
    m_aFromFile.clear();
    // This reload has no progress handler and cannot be cancelled. If it fails, Refuse has cleared
    // m_bReady, and the flush reports failure even though the file was committed.
    LoadWorkbook({});
    m_bBatch = batch;
    if (!m_bReady)
        return fail(m_strMessage);
    return true;
}

bool CExcelSheet::FlushNewWorkbook() {
    SafeFile file(m_strFile);
    QString reason;
    // Opening and closing the SafeFile only sets up the temporary path that BookWriter then writes
    // to by name.
    if (!file.open(&reason) || !file.close(&reason)) {
        m_strError = QLatin1String(kErrWriting) + reason + u'\n';
        return false;
    }
    auto fail = [&](const QString &why) {
        if (!m_bCancelled) {
            m_strError = QLatin1String(kErrWriting) + why + u'\n';
            m_strMessage = QStringLiteral("写入新的工作簿时出错，原文件保持不变 (%1)").arg(why);
        }
        return false;
    };

    // Each column is sized from its header and from rows 1 to 199: the widest text plus 2, kept
    // between 8 and 50. For example, a 60-column header gives 62, which becomes 50.
    const qint64 total = m_aRows.size();
    BookWriter book(file.tempPath(), m_bConstantMemory);
    lxw_worksheet *sheet = book.addSheet(m_strSheet);
    if (!sheet)
        return fail(book.error());
    const int columns = int(m_aHeaderFields.size());
    // Columns wide enough for the header and the first rows.
    for (int c = 0; c < columns; ++c) {
        int width = displayWidth(m_aHeaderFields.at(c));
        for (qsizetype r = 1; r < std::min<qsizetype>(m_aRows.size(), 200); ++r)
            if (c < m_aRows.at(r).size())
                width = std::max(width, displayWidth(m_aRows.at(r).at(c)));
        worksheet_set_column(sheet, lxw_col_t(c), lxw_col_t(c), std::clamp(width + 2, 8, 50),
                             nullptr);
    }
    // Cells beyond the header's width are not written, and only data rows are treated as figures.
    for (qsizetype r = 0; r < m_aRows.size(); ++r) {
        const QStringList &fields = m_aRows.at(r);
        const qsizetype n = std::min<qsizetype>(fields.size(), columns);
        for (qsizetype c = 0; c < n; ++c)
            book.text(sheet, int(r), int(c), fields.at(c), r > 0 && m_aFigure.value(c));
        // Stops at the first row that holds a failed cell.
        if (!book.ok())
            return fail(book.error());
        if ((r + 1) % kProgressStep == 0 && !Progress(r + 1, total))
            return fail(QString());
    }
    if (!book.close())
        return fail(book.error());

    // The library does not report every failed write of its scratch files, so the
    // finished file is parsed and its rows and cells counted against what went in.
    QList<Xlsx::SheetCount> found;
    // The check passes only for exactly one sheet with this name whose row and cell counts match
    // what BookWriter counted.
    if (!Xlsx::checkBook(file.tempPath(), &found, &reason))
        return fail(QStringLiteral("the new workbook cannot be read back (%1)").arg(reason));
    if (found.size() != 1 || found.first().name != m_strSheet ||
        found.first().rows != book.rows() || found.first().cells != book.cells())
        return fail(QStringLiteral("the new workbook is incomplete: %1 rows and %2 cells instead "
                                   "of %3 rows and %4 cells")
                        .arg(found.value(0).rows)
                        .arg(found.value(0).cells)
                        .arg(book.rows())
                        .arg(book.cells()));
    if (!file.commit(&reason))
        return fail(reason);
    m_nCutCells = book.cut();
    // After the first write of a new workbook, the table has content and its column count is the
    // header's width.
    if (!m_bHasContent) {
        m_bHasContent = true;
        m_nColumnCount = int(m_aHeaderFields.size());
    }
    return true;
}
