#pragma once

#include "workbook/Appender.h"
#include "workbook/Cells.h"
#include "workbook/Csv.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Writes a table of texts (one header row of field names, then data rows) into a file.
//
// A name ending in ".xlsx" or ".xlsm" (any letter case) selects workbook mode: the table becomes
// the worksheet of the given name in an .xlsx workbook. A new workbook is made with
// libxlsxwriter. Into an existing workbook rows are only added: they go after the last
// row of the sheet (titles the header lacks go at the end of row 1), before the first
// change the sheet's old content is copied to the sheet "SheetBackup" (only when the
// workbook has no such sheet yet), and every other part of the workbook stays as it is
// stored. Rows already in such a workbook are not read and cannot be changed.
// Any other name selects text mode: a CSV file (comma, every field in double quotes
// with inner quotes doubled, UTF-8 with a byte-order mark); an existing file is copied
// to "<name>.bak" before it is replaced.
//
// The file is written by Flush: at the end of a batch, or after every PutRow when no
// batch is open. A write never leaves a half-written file: the new content goes to a
// temporary file beside the target that then replaces it in one step, so on any
// failure the old file stays as it was.
//
// Rows are numbered from 1 (row 1 is the header row); 0 means "append" for PutRow and
// "the next row" for GetRowFields. Failures return false and leave a text in GetError().
class CExcelSheet {
public:
    // Called while a flush writes rows; return false to cancel the flush.
    using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

    static const QString kBackupSheet; // "SheetBackup"

    // Loads what the file holds. sheet is the worksheet's name in workbook mode and is
    // not used in text mode. Nothing is written before the first Flush. loadProgress is
    // told how far reading an existing workbook has come and may cancel it (the writer
    // is then not ready and WasCancelled() is true).
    CExcelSheet(const QString &file, const QString &sheet, bool makeBackup,
                const ProgressFn &loadProgress = {});
    ~CExcelSheet();
    CExcelSheet(const CExcelSheet &) = delete;
    CExcelSheet &operator=(const CExcelSheet &) = delete;

    // True for names ending in ".xlsx" or ".xlsm" in any letter case.
    static bool IsWorkbookName(const QString &file);
    // True for ".xlsm": a workbook with macros, which is appended to in place (its
    // macros kept) but never made new.
    static bool IsMacroBookName(const QString &file);

    // Sets the header row. On a table without content the fields become the header.
    // With replace, row 1 is replaced. Otherwise the fields are added to the existing
    // header; in workbook mode a name that is already there refuses the whole call.
    bool SetHeaderRow(const QStringList &fields, bool replace);
    // Puts a row: row 0 appends, 1..count inserts before that row (replaces with
    // replace), beyond the end pads with blank rows first.
    bool PutRow(const QStringList &values, int row, bool replace);
    // The fields of a row (0: the row after the last one read).
    bool GetRowFields(QStringList &fields, int row);
    // Holds back writing until Flush.
    void StartBatch();
    // Writes the whole table (and every other sheet of the workbook) and ends the batch.
    bool Flush();

    // False when an existing file could not be read; such a writer refuses to write,
    // so that a file it does not understand is never replaced.
    bool IsReady() const { return m_bReady; }
    QString GetError() const { return m_strError; }
    bool IsExcelMode() const { return m_bExcelMode; }
    bool HasContent() const { return m_bHasContent; }
    bool WasCancelled() const { return m_bCancelled; }
    int GetRowCount() const { return m_nRowCount; }
    int GetColumnCount() const { return m_nColumnCount; }
    QStringList GetHeaderFields() const { return m_aHeaderFields; }

    // A Chinese explanation of the last failure for the user, where there is one.
    QString GetMessage() const { return m_strMessage; }
    // Texts cut at the cell limit by the last Flush.
    int GetCutCells() const { return m_nCutCells; }
    // Workbook mode: columns (0-based) that hold figures; their texts that are whole
    // numbers are written as numbers, so that the spreadsheet program can sum them.
    void SetFigureColumns(const QList<int> &columns);

    void SetProgressHandler(ProgressFn fn) { m_progress = std::move(fn); }
    // Workbook mode: write rows straight to disk while building the workbook (inline
    // strings, little memory) instead of collecting a shared string table first.
    void SetConstantMemory(bool on) { m_bConstantMemory = on; }

private:
    bool Load(const ProgressFn &progress);
    bool LoadWorkbook(const ProgressFn &progress);
    bool LoadText();
    bool FlushWorkbook();
    bool FlushNewWorkbook();
    bool FlushAppend();
    bool FlushText();
    bool Progress(qint64 done, qint64 total);
    QStringList BlankRow() const;
    void Refuse(const QString &message);

    bool m_bHasContent = false;
    bool m_bMakeBackup = false;
    bool m_bExcelMode = false;
    bool m_bBatch = false;
    bool m_bReady = true;
    bool m_bCancelled = false;
    bool m_bConstantMemory = true;
    int m_nRowCursor = 1;
    int m_nRowCount = 0;
    int m_nColumnCount = 0;
    int m_nCutCells = 0;
    QString m_strSheet;
    QString m_strFile;
    QString m_strError;
    QString m_strMessage;
    QStringList m_aHeaderFields;
    // The rows held: the header row first. Appending to an existing workbook, the rows
    // after it are the new ones, which follow the m_nHidden rows of the sheet that
    // stay unread in the file.
    QList<QStringList> m_aRows;
    QList<bool> m_aFigure; // by column

    // Workbook mode, an existing workbook.
    std::unique_ptr<Xlsx::Appender> m_appender;
    int m_nHidden = 0;
    int m_nOldHeaderWidth = 0;

    // Text mode: which rows came from the file (written back as they were read), and
    // the file's old bytes, still to be kept as "<name>.bak".
    QList<bool> m_aFromFile;
    bool m_bBakPending = false;
    QByteArray m_oldBytes;

    ProgressFn m_progress;
};
