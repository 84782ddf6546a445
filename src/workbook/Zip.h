#pragma once

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QString>

#include <unzip.h>
#include <zip.h>

#include <functional>

// The zip layer of workbooks: one archive opened for reading, with one budget of the
// bytes its entries may unpack to, and one new archive written entry by entry. Every
// failure is told in Chinese.
namespace Zip {

// The message for an archive whose entries unpack to more than Xlsx::maxUnpackedBytes().
QString tooLargeMessage();

// Where a file is not a zip archive: what it is instead, for the message.
QString notAZipReason(const QString &path);

using Sink = std::function<bool(const char *, qint64)>;

struct Entry {
    QByteArray name; // as stored
    unz64_file_pos pos{};
    unz_file_info64 info{};
};

// One archive opened for reading; entries are found by name in any letter case (as
// package part names are compared) and unpacked whole, piece by piece or as a device.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    bool open(const QString &path, QString *error);
    unzFile handle() const { return m_zip; }
    const QList<Entry> &entries() const { return m_entries; }
    int find(const QString &name) const { return m_index.value(name.toLower(), -1); }

    // Unpacks the entry piece by piece into sink; false on damage, on the budget
    // (*tooLarge) or when sink returns false.
    bool stream(int index, const Sink &sink, bool *tooLarge = nullptr);
    bool read(int index, QByteArray *out, bool *tooLarge = nullptr);
    // Counts n unpacked bytes against the budget; false when it is spent.
    bool spend(qint64 n);

private:
    unzFile m_zip = nullptr;
    QList<Entry> m_entries;
    QHash<QString, int> m_index;
    qint64 m_unpacked = 0;
};

// One entry of a Reader as a sequential device (for QXmlStreamReader), unpacked as it
// is read, within the reader's budget; the CRC is checked at close().
class EntryDevice : public QIODevice {
public:
    EntryDevice(Reader &zip, int index);
    ~EntryDevice() override;
    bool isSequential() const override { return true; }
    void close() override;
    bool damaged() const { return m_damaged; }
    bool tooLarge() const { return m_tooLarge; }
    qint64 total() const { return m_total; }
    qint64 done() const { return m_done; }

protected:
    qint64 readData(char *data, qint64 max) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    Reader &m_zip;
    bool m_entryOpen = false;
    bool m_damaged = false;
    bool m_tooLarge = false;
    qint64 m_total = 0;
    qint64 m_done = 0;
};

// A new archive written entry by entry.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool open(const QString &path);
    // Copies an entry as it is stored: the same packed bytes, CRC, sizes, date and
    // attributes.
    bool copyRaw(unzFile src, const Entry &e);
    // Starts a packed entry; info (may be null) gives the old entry's date and attributes.
    bool begin(const QByteArray &name, const unz_file_info64 *info);
    bool write(const char *data, qint64 n);
    bool end();
    bool put(const QByteArray &name, const unz_file_info64 *info, const QByteArray &bytes);
    bool close();
    // Why the last write failed, from the system, in the user's language.
    QString reason() const;

private:
    bool beginRaw(const QByteArray &name, const unz_file_info64 *info, int method, int level,
                  bool raw);
    void noteErrno();
    zipFile m_zip = nullptr;
    bool m_open = false;
    int m_errno = 0;
};

} // namespace Zip
