#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

// The plan of edits of a part that is copied piece by piece: at given offsets of the old
// part, bytes are left out and others written in their place. Edits are kept sorted by
// their offset and may not overlap; a plan that breaks this is refused once, before
// anything is written.
namespace Xlsx {

using Sink = std::function<bool(const char *, qint64)>;

struct Edit {
    qint64 offset = 0;                               // in the old part
    qint64 remove = 0;                               // bytes of the old part left out there
    QByteArray insert;                               // written in their place
    std::function<bool(const Sink &)> generate = {}; // then this writes more there
};

class EditPlan {
public:
    void add(Edit edit) { m_edits.append(std::move(edit)); }
    // Sorts the edits (keeping the order of those at one offset) and checks that none
    // overlaps the next; false when one does.
    bool seal();
    const QList<Edit> &edits() const { return m_edits; }

private:
    QList<Edit> m_edits;
    bool m_sealed = false;
    friend class EditStream;
};

// Passes the old part's pieces to out with a sealed plan's edits applied.
class EditStream {
public:
    EditStream(const EditPlan &plan, Sink out);
    bool feed(const char *data, qint64 n);
    // Edits at the very end of the part; false when the part ended before an edit.
    bool finish();

private:
    bool putEdit(const Edit &e);
    const QList<Edit> &m_edits;
    Sink m_out;
    qsizetype m_next = 0;
    qint64 m_offset = 0;
    qint64 m_skip = 0;
};

} // namespace Xlsx
