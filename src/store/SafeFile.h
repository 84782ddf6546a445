#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>

// The one way the program replaces a file: the new contents go into a temporary file
// beside the target, which is synced and then renamed over the target in one step, and
// the directory is synced. Until commit() the old file stays byte for byte; a run killed
// half-way leaves only a temporary file, which the next write into that folder removes.
//
// The temporary file is created with mode 0666, so the kernel applies the process umask;
// when it replaces a file it gets that file's permission bits. Nothing here changes the
// umask (other threads create files at the same time).
class SafeFile {
public:
    // A symbolic link as target is followed: the link stays and the file it points to is
    // replaced.
    explicit SafeFile(const QString &target);
    ~SafeFile();
    SafeFile(const SafeFile &) = delete;
    SafeFile &operator=(const SafeFile &) = delete;

    // Creates the temporary file "<folder of target>/.pktmp-<pid>@<host>-XXXXXX", open for
    // reading and writing. False with a reason when the folder takes no new file.
    bool open(QString *error);
    int handle() const { return m_fd; }
    QString tempPath() const { return QFile::decodeName(m_temp); }
    // The target as it will be replaced (links followed).
    QString target() const { return m_target; }

    // Gives the temporary file the permission bits of st (the file it is to replace; by
    // default that is done at commit for an existing target).
    bool setMode(const struct stat &st, QString *error);
    // Flushes the temporary file to the disk.
    bool sync(QString *error);
    // Closes the descriptor (a writer that works by path may need it closed).
    bool close(QString *error = nullptr);

    // Syncs, renames the temporary file over the target and syncs the folder. Afterwards
    // the temporary file is gone. On failure the target is as it was.
    bool commit(QString *error);
    // Renames the (already synced) temporary file over another path on the same file
    // system; false with errno set (EXDEV between file systems) and nothing changed.
    bool renameOver(const QString &path);
    // Drops the temporary file.
    void discard();

    // Writes bytes into a new file that replaces target.
    static bool writeFile(const QString &target, const QByteArray &bytes, QString *error);
    // Removes temporary files and scratch folders in folder left behind by runs of this
    // computer that have ended (their process is gone), and any older than a day. Those
    // of another computer (a folder shared over the network) are left to it.
    static void removeStale(const QString &folder);
    // "<pid>@<host>": marks the temporary files and scratch folders of this process.
    static QString ownerTag();
    // The pattern of a scratch folder in folder (for QTemporaryDir).
    static QString scratchPattern(const QString &folder);
    // Whether a file name is one of these temporary files.
    static bool isTempName(const QString &fileName);
    // Writes all of data to fd (short writes and interruptions retried); false with errno
    // set (ENOSPC for a write that took nothing).
    static bool writeAll(int fd, const char *data, qint64 size);
    // Syncs a folder, so that a rename in it is durable.
    static void syncFolder(const QString &folder);

private:
    QString m_target;
    QByteArray m_temp;
    int m_fd = -1;
    bool m_modeSet = false;
};
