// The look through a worksheet that an append starts with: where its rows and the parts
// around them lie, its header row and last row that holds a value, and the edits that make
// the copy of its old content. Used by Appender.cpp only.
#pragma once

#include "workbook/Cells.h"
#include "workbook/EditPlan.h"
#include "workbook/Numbers.h"
#include "workbook/Xml.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>

namespace Xlsx::SheetScanning {

using Xml::Attr;
using Xml::Tag;

const char kRelNs[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char kRelNsStrict[] = "http://purl.oclc.org/ooxml/officeDocument/relationships";
const char kWorksheetContentType[] =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
const char kMainNs[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The elements of a worksheet that its copy under the backup name leaves out: they refer
// to parts through the sheet's own relationships, which the copy does not have.
bool droppedInCopy(QByteArrayView local) {
    static const QSet<QByteArrayView> names = {
        "drawing",    "legacyDrawing", "legacyDrawingHF", "drawingHF",  "picture",
        "oleObjects", "controls",      "tableParts",      "hyperlinks", "webPublishItems"};
    return names.contains(local);
}

// What a look through a worksheet finds: where its rows and the parts around them lie,
// its header row and its last row that holds a value, and the edits that make the copy
// of its old content.
struct SheetLayout {
    QByteArray prefix;                         // of its elements ("x:" or empty)
    qint64 headEnd = -1;                       // after <sheetData ...>
    qint64 dataEnd = -1;                       // offset of </sheetData>
    qint64 dataEmptyAt = -1, dataEmptyLen = 0; // <sheetData/>
    qint64 dimValueAt = -1, dimValueLen = 0;
    QByteArray dimValue;
    int lastRow = 0; // the last row with a value
    int maxColumn = -1;
    // Row 1: where it lies and what it holds.
    bool hasRow1 = false;
    qint64 row1TagAt = -1, row1TagLen = 0;
    bool row1Empty = false;
    qint64 row1SpansAt = -1, row1SpansLen = 0;
    qint64 row1EndAt = -1;
    QMap<int, QString> headerCells;
    QHash<int, int> sharedWanted; // column -> shared string index
    // The rows after the last row with a value: formatting only, or cleared cells.
    struct Span {
        int row;
        qint64 start, end;
    };
    QList<Span> trailing;
    QList<Edit> backupEdits;
};

// Reads a worksheet's tags once, in order, and fills a SheetLayout.
class SheetScan {
public:
    SheetScan(SheetLayout &out, const ProgressFn &progress, bool *cancelled)
        : m(out), m_progress(progress), m_cancelled(cancelled) {
        m_scanner.onText = [this](QByteArrayView text) {
            if (m_textDepth > 0 && !m_phonetic)
                m_cellValue += Xml::decodeEntities(text);
        };
        m_scanner.onTag = [this](const Tag &t) {
            const bool ok = t.kind == Tag::End ? endTag(t) : startTag(t);
            m_scanner.wantText = m_textDepth > 0;
            return ok;
        };
    }
    bool feed(const char *data, qint64 n) { return m_scanner.feed(data, n); }
    bool full() const { return m_full; }
    QString why() const { return m_why; }
    // The sheet ended where it should, with its data found.
    bool complete() const {
        return m_scanner.finish() && m_depth == 0 && (m.headEnd >= 0 || m.dataEmptyAt >= 0) &&
               (m.headEnd < 0 || m.dataEnd >= 0);
    }

private:
    bool endTag(const Tag &t) {
        const QByteArrayView local = t.localName();
        --m_depth;
        if (m_inData && m_depth == 1 && local == "sheetData") {
            m_inData = false;
            m.dataEnd = t.offset;
        } else if (m_inData && m_depth == 2 && local == "row") {
            endRow(t.offset + t.bytes.size());
            if (m_inRow1) {
                m_inRow1 = false;
                m.row1EndAt = t.offset;
            }
        } else if (m_inRow1 && m_depth == 3 && local == "c") {
            endHeaderCell();
        } else if (m_inRow1 && (local == "v" || (local == "t" && m_cellType == "inlineStr"))) {
            --m_textDepth;
        } else if (m_inRow1 && local == "rPh") {
            --m_phonetic;
        } else if (m_dropDepth && m_depth == m_dropDepth) {
            m.backupEdits.append({m_dropAt, t.offset + t.bytes.size() - m_dropAt, {}});
            m_dropDepth = 0;
        }
        return true;
    }

    // A start or empty tag at depth m_depth (the root is at 0).
    bool startTag(const Tag &t) {
        if (!m_rootSeen)
            root(t);
        bool ok = true;
        const QByteArrayView local = t.localName();
        if (!m_inData)
            ok = outsideData(t, local);
        else if (m_depth == 2 && local == "row")
            ok = startRow(t);
        else if (m_depth == 3 && local == "c")
            ok = startCell(t);
        else if (m_depth == 4 && (local == "v" || local == "is" || local == "f"))
            m_rowHasValue = true;
        if (ok && m_inRow1 && m_cellColumn >= 0 && t.kind == Tag::Start) {
            if (local == "v" || (local == "t" && m_cellType == "inlineStr"))
                ++m_textDepth;
            else if (local == "rPh")
                ++m_phonetic;
        }
        if (t.kind == Tag::Start)
            ++m_depth;
        return ok;
    }

    void root(const Tag &t) {
        m_rootSeen = true;
        Xml::forEachAttr(t, [&](const Attr &a) {
            if (a.name.startsWith("xmlns:") && (a.value == kRelNs || a.value == kRelNsStrict))
                m_relPrefixes.insert(a.name.sliced(6).toByteArray());
            return true;
        });
        m.prefix = t.prefix().isEmpty() ? QByteArray() : t.prefix().toByteArray() + ':';
    }

    bool outsideData(const Tag &t, QByteArrayView local) {
        if (m_depth == 1 && local == "dimension") {
            Xml::forEachAttr(t, [&](const Attr &a) {
                if (a.name == "ref") {
                    m.dimValueAt = t.offset + a.valueStart;
                    m.dimValueLen = a.value.size();
                    m.dimValue = a.value.toByteArray();
                }
                return true;
            });
            // A sheet that says it reaches the last row is refused before it is read.
            const qsizetype colon = m.dimValue.indexOf(':');
            int r = 0, c = 0;
            if (parseCellRef(QByteArrayView(m.dimValue).sliced(colon + 1), &r, &c) &&
                r >= kMaxRows) {
                m_full = true;
                return false;
            }
        } else if (m_depth == 1 && local == "sheetData") {
            if (t.kind == Tag::Empty) {
                m.dataEmptyAt = t.offset;
                m.dataEmptyLen = t.bytes.size();
            } else {
                m_inData = true;
                m.headEnd = t.offset + t.bytes.size();
            }
        } else if (m_depth == 1 && !m_dropDepth && droppedInCopy(local)) {
            if (t.kind == Tag::Empty) {
                m.backupEdits.append({t.offset, t.bytes.size(), {}});
            } else {
                m_dropDepth = m_depth; // ends when its end tag brings the depth back here
                m_dropAt = t.offset;
            }
        } else if (!m_dropDepth) {
            // The copy has no relationships of its own, and is not a selected tab.
            Xml::forEachAttr(t, [&](const Attr &a) {
                const qsizetype colon = a.name.indexOf(':');
                const bool rel =
                    colon > 0 && m_relPrefixes.contains(a.name.first(colon).toByteArray());
                if (rel || (local == "sheetView" && a.name == "tabSelected"))
                    m.backupEdits.append({t.offset + a.spanStart, a.spanEnd - a.spanStart, {}});
                return true;
            });
        }
        return true;
    }

    bool startRow(const Tag &t) {
        bool has = false;
        const QByteArrayView r = Xml::attrValue(t, "r", &has);
        int row = m_nextRow;
        if (has) {
            bool ok = false;
            row = r.toInt(&ok);
            if (!ok || row < 1 || row > kMaxRows) {
                m_why = QStringLiteral("row number %1").arg(QString::fromUtf8(r));
                return false;
            }
        }
        if (row < m_nextRow) {
            m_why = QStringLiteral("rows out of order");
            return false;
        }
        m_row = row;
        m_rowStart = t.offset;
        m_rowHasValue = false;
        m_nextRow = row + 1;
        m_nextColumn = 0;
        if (row == 1) {
            m.hasRow1 = true;
            m.row1TagAt = t.offset;
            m.row1TagLen = t.bytes.size();
            m.row1Empty = t.kind == Tag::Empty;
            m_inRow1 = !m.row1Empty;
            Xml::forEachAttr(t, [&](const Attr &a) {
                if (a.name == "spans") {
                    m.row1SpansAt = t.offset + a.spanStart;
                    m.row1SpansLen = a.spanEnd - a.spanStart;
                }
                return true;
            });
        }
        if (t.kind == Tag::Empty)
            endRow(t.offset + t.bytes.size());
        if (m_progress && row % 4096 == 0 && !m_progress(t.offset, std::max<qint64>(t.offset, 1))) {
            if (m_cancelled)
                *m_cancelled = true;
            m_why = QStringLiteral("cancelled");
            return false;
        }
        return true;
    }

    void endRow(qint64 end) {
        if (m_rowHasValue) {
            m.lastRow = m_row;
            m.trailing.clear();
            // The last row a sheet has holds a value: nothing can follow it.
            if (m_row >= kMaxRows)
                m_full = true;
        } else {
            m.trailing.append({m_row, m_rowStart, end});
        }
    }

    bool startCell(const Tag &t) {
        bool has = false;
        const QByteArrayView ref = Xml::attrValue(t, "r", &has);
        int column = m_nextColumn;
        if (has) {
            int r = 0, c = 0;
            if (!parseCellRef(ref, &r, &c) || c < 0) {
                m_why = QStringLiteral("cell reference %1").arg(QString::fromUtf8(ref));
                return false;
            }
            column = c;
        }
        m_nextColumn = column + 1;
        m.maxColumn = std::max(m.maxColumn, column);
        if (m_inRow1 && t.kind == Tag::Start) {
            m_cellColumn = column;
            m_cellType = Xml::attrValue(t, "t").toByteArray();
            m_cellValue.clear();
        }
        return true;
    }

    void endHeaderCell() {
        if (m_cellType == "s") {
            bool ok = false;
            const int index = m_cellValue.trimmed().toInt(&ok);
            if (ok && index >= 0)
                m.sharedWanted.insert(m_cellColumn, index);
        } else {
            m.headerCells.insert(m_cellColumn, m_cellType == "inlineStr" || m_cellType == "str"
                                                   ? decodeEscapes(m_cellValue)
                                                   : m_cellValue);
        }
        m_cellColumn = -1;
    }

    SheetLayout &m;
    ProgressFn m_progress;
    bool *m_cancelled;
    Xml::Scanner m_scanner;
    QSet<QByteArray> m_relPrefixes;
    QString m_why;
    int m_depth = 0;
    bool m_rootSeen = false, m_inData = false, m_full = false;
    int m_dropDepth = 0;
    qint64 m_dropAt = 0;
    int m_nextRow = 1, m_nextColumn = 0;
    int m_row = 0;
    qint64 m_rowStart = 0;
    bool m_rowHasValue = false;
    // Row 1's cells as they are read.
    bool m_inRow1 = false;
    int m_cellColumn = -1;
    QByteArray m_cellType;
    QString m_cellValue;
    int m_textDepth = 0; // inside <v> or <t>: collect text
    int m_phonetic = 0;
};

} // namespace Xlsx::SheetScanning
