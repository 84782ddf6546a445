#pragma once

#include <QString>

// SQLite's side files of a database: the rollback journal "<db>-journal" and the
// write-ahead log "<db>-wal" with its index "<db>-shm". SQLite applies a leftover
// journal or log to whatever database file it finds under the name it belongs to, and
// nothing in the files ties the two together: a journal of a killed write, left beside
// a database that was replaced or made anew, is "rolled back" into a file it does not
// belong to and leaves it malformed. The checks here run before SQLite opens the file.
//
// How a journal is matched to a database. A rollback journal holds, for every page the
// interrupted transaction changed, that page as it was before; its header records the
// page size and the database's size in pages when the transaction began. Page 1 holds
// the file change counter, which SQLite raises by exactly one with every committed
// transaction, and SQLite keeps page 1 in the journal before it writes a changed page 1,
// before any commit and before it makes the file longer. So:
//  - with page 1 in the journal, the database is the journal's own when its page 1 is
//    still the journal's copy (page 1 not yet written) or its change counter is one
//    more than the copy's (page 1 written by the interrupted transaction);
//  - without page 1, the transaction had not yet begun to commit nor made the file
//    longer: the journal is the database's own when the file has the journal's page
//    size and its recorded size in pages.
// Anything else (another page size, another counter, another size) is a journal of
// another file. A journal SQLite has not yet synced (its header is still zeroed) is
// never applied, so it does no harm. The one case this cannot tell apart: a journal
// without page 1 (a big change made in place by another program, killed before it
// committed) beside an older copy of the same size; such a journal is left to SQLite.
namespace Journal {

enum class State {
    None,     // no side file
    Harmless, // a side file SQLite will not apply (empty, zeroed or invalid header)
    InUse,    // another connection is writing right now: the journal is its own
    Belongs,  // a journal of this file; SQLite rolls it back at the next open
    Foreign,  // a journal or log of another file (or of a file no longer there)
};

// The state of the side files of the database at dbPath (a link is followed: SQLite
// keeps the side files beside the file the link points to). why gets a short reason
// for Foreign. Opens and closes descriptors of the file: call it only while this
// process has no connection to it open.
State check(const QString &dbPath, QString *why = nullptr);

// Moves the side files of dbPath out of SQLite's way, to names under which SQLite never
// looks for them ("kehu.db-journal.已移开-<time>"). Returns the new path of the journal
// (or of the log when there was no journal); empty with *error when nothing could be
// moved, or when there was nothing to move.
QString setAside(const QString &dbPath, QString *error = nullptr);

// Whether a file name is one SQLite uses for side files of a database ("-journal",
// "-wal", "-shm" at the end, in any letter case).
bool isSideFileName(const QString &fileName);

} // namespace Journal
