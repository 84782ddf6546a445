/*
 * Checks a plan of edits once, then applies it while a part is copied in pieces. EditStream tracks
 * its offset in the old part across feed calls. It copies up to the next edit's offset, writes the
 * edit, then skips the bytes the edit removes, so edits may fall in any piece. finish writes the
 * edits that sit at the very end.
 */
#include "workbook/EditPlan.h"

#include <algorithm>

namespace Xlsx {

bool EditPlan::seal() {
    std::stable_sort(m_edits.begin(), m_edits.end(),
                     [](const Edit &a, const Edit &b) { return a.offset < b.offset; });
    // An edit at offset 10 removing 5 bytes overlaps an edit at 14, but not one at 15.
    for (qsizetype i = 0; i + 1 < m_edits.size(); ++i)
        if (m_edits.at(i).offset + m_edits.at(i).remove > m_edits.at(i + 1).offset)
            return false;
    m_sealed = true;
    return true;
}

// m_edits refers to the plan's list, so the plan must outlive the stream.
EditStream::EditStream(const EditPlan &plan, Sink out)
    : m_edits(plan.m_edits), m_out(std::move(out)) {
    Q_ASSERT(plan.m_sealed);
}

bool EditStream::feed(const char *data, qint64 n) {
    qint64 pos = 0;
    while (pos < n) {
        if (m_skip > 0) {
            const qint64 s = std::min(m_skip, n - pos);
            m_skip -= s;
            pos += s;
            m_offset += s;
            continue;
        }
        if (m_next < m_edits.size() && m_edits.at(m_next).offset == m_offset) {
            const Edit &e = m_edits.at(m_next++);
            if (!putEdit(e))
                return false;
            m_skip = e.remove;
            continue;
        }
        const qint64 until =
            m_next < m_edits.size() ? std::min(n, pos + (m_edits.at(m_next).offset - m_offset)) : n;
        if (until > pos && !m_out(data + pos, until - pos))
            return false;
        m_offset += until - pos;
        pos = until;
    }
    return true;
}

bool EditStream::finish() {
    while (m_next < m_edits.size()) {
        const Edit &e = m_edits.at(m_next++);
        if (e.offset != m_offset || e.remove != 0 || !putEdit(e))
            return false;
    }
    // Nonzero when a removal ran past the end of the part.
    return m_skip == 0;
}

bool EditStream::putEdit(const Edit &e) {
    if (!e.insert.isEmpty() && !m_out(e.insert.constData(), e.insert.size()))
        return false;
    return !e.generate || e.generate(m_out);
}

} // namespace Xlsx
