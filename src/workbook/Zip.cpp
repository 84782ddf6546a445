/*
 * Wraps minizip for workbooks: a Reader lists every entry of an archive once at open, then unpacks
 * entries whole, through a sink or as an EntryDevice, counting every unpacked byte through
 * Reader::spend against the one process-wide limit g_maxUnpacked. Reader and its EntryDevices
 * share the reader's single unzFile handle and its current entry. A Writer builds a new archive
 * either by copying entries raw from a source handle or by packing new bytes between begin and
 * end, and keeps the errno of a failure for reason().
 */
#include "workbook/Zip.h"

#include "workbook/Cells.h"

#include <QDateTime>
#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace Zip {

namespace {

// Shared by every Reader and changed only through Xlsx::setMaxUnpackedBytes; each Reader compares
// its own running total against it.
qint64 g_maxUnpacked = Xlsx::kMaxUnpackedBytes;

// Rewritten parts are packed fast: the worksheets this program touches are mostly
// plain rows, which the fastest level packs nearly as small as the default.
constexpr int kLevel = Z_BEST_SPEED;
// Size of the buffers in stream and copyRaw, and the most one readData call asks minizip for.
constexpr qint64 kChunk = 1 << 16;

} // namespace

QString tooLargeMessage() {
    // The limit is shown in whole megabytes by shifting out 20 bits, e.g. 209715200 bytes gives
    // 200.
    return QStringLiteral("工作簿太大，解压后超过 %1 MB，无法处理").arg(g_maxUnpacked >> 20);
}

QString notAZipReason(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取文件：%1").arg(f.errorString());
    // Only the first eight bytes decide the kind of file; a file too short to hold them falls to
    // the last message.
    const QByteArray head = f.read(8);
    if (head == QByteArray::fromHex("D0CF11E0A1B11AE1")) {
        // A compound file: an encrypted workbook keeps its "EncryptionInfo" stream there.
        const QByteArray marker =
            QByteArray::fromHex("45006E006300720079007000740069006F006E0049006E0066006F00");
        QByteArray tail;
        // Reads 1 MiB at a time and puts the last marker-sized bytes of the previous chunk in
        // front, so a marker split across two reads is still found.
        while (!f.atEnd()) {
            const QByteArray chunk = tail + f.read(1 << 20);
            if (chunk.contains(marker))
                return QStringLiteral("该工作簿设有打开密码（已加密），本程序无法读写。请先在"
                                      "电子表格程序中取消密码，"
                                      "或另选一个文件。");
            tail = chunk.right(marker.size());
        }
        return QStringLiteral("该文件是旧格式的Excel文件(.xls)"
                              "或其他程序的文件，本程序无法读写。请另选一个文件。");
    }
    return QStringLiteral(
        "该文件不是Excel工作簿(.xlsx)，或已损坏，本程序无法读写。请另选一个文件。");
}

// ---- reading ----

Reader::~Reader() {
    if (m_zip)
        unzClose(m_zip);
}

bool Reader::open(const QString &path, QString *error) {
    // On failure m_zip stays null, so the destructor has nothing to close.
    m_zip = unzOpen64(QFile::encodeName(path).constData());
    if (!m_zip) {
        *error = QStringLiteral("文件不是Excel工作簿(.xlsx)，或已损坏 (no zip archive)");
        return false;
    }
    // Records each entry's info and position, so stream and EntryDevice can jump straight to it
    // later with unzGoToFilePos64.
    for (int rc = unzGoToFirstFile(m_zip); rc == UNZ_OK; rc = unzGoToNextFile(m_zip)) {
        Entry e;
        char name[4096];
        if (unzGetCurrentFileInfo64(m_zip, &e.info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            unzGetFilePos64(m_zip, &e.pos) != UNZ_OK) {
            *error = QStringLiteral("工作簿已损坏 (damaged zip directory)");
            return false;
        }
        // Names longer than the buffer are cut to 4095 bytes, e.g. a 5000-byte name keeps its
        // first 4095.
        e.name = QByteArray(name, int(std::min<uLong>(e.info.size_filename, sizeof name - 1)));
        // Bit 0 of the flag marks an encrypted entry; one such entry fails the whole open.
        if (e.info.flag & 1) {
            *error = QStringLiteral("工作簿的内容已加密，无法读写 (encrypted zip entry)");
            return false;
        }
        // The key is the lower-cased name; with two entries of the same name the later one
        // replaces the earlier in the index, while both stay in m_entries.
        m_index.insert(QString::fromUtf8(e.name).toLower(), int(m_entries.size()));
        m_entries.append(e);
    }
    if (m_entries.isEmpty()) {
        *error = QStringLiteral("文件不是Excel工作簿(.xlsx) (empty archive)");
        return false;
    }
    return true;
}

bool Reader::spend(qint64 n) {
    // The total only grows, so once it passes the limit every later call fails; reaching the limit
    // exactly is still allowed.
    m_unpacked += n;
    return m_unpacked <= g_maxUnpacked;
}

bool Reader::stream(int index, const Sink &sink, bool *tooLarge) {
    const Entry &e = m_entries.at(index);
    // index must be valid for m_entries; failing to open the entry returns false without touching
    // *tooLarge.
    if (unzGoToFilePos64(m_zip, &e.pos) != UNZ_OK || unzOpenCurrentFile(m_zip) != UNZ_OK)
        return false;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    bool ok = true;
    for (;;) {
        const int n = unzReadCurrentFile(m_zip, buffer.get(), unsigned(kChunk));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // A piece is counted before it reaches sink, so the piece that passes the limit is never
        // delivered.
        if (!spend(n)) {
            if (tooLarge)
                *tooLarge = true;
            ok = false;
            break;
        }
        if (!sink(buffer.get(), n)) {
            ok = false;
            break;
        }
    }
    // Closing checks the CRC of an entry read to its end.
    if (unzCloseCurrentFile(m_zip) != UNZ_OK)
        ok = false;
    return ok;
}

bool Reader::read(int index, QByteArray *out, bool *tooLarge) {
    out->clear();
    return stream(
        index,
        [out](const char *data, qint64 n) {
            // Caps the result at int max / 2, i.e. 1073741823 bytes; past that it fails without
            // setting *tooLarge, and out keeps what it had.
            if (out->size() + n > std::numeric_limits<int>::max() / 2)
                return false;
            out->append(data, n);
            return true;
        },
        tooLarge);
}

EntryDevice::EntryDevice(Reader &zip, int index) : m_zip(zip) {
    const Entry &e = zip.entries().at(index);
    m_total = qint64(e.info.uncompressed_size);
    // The entry is opened at construction, and the device itself is opened even when that fails;
    // readData then returns -1 and damaged() is true.
    m_entryOpen = unzGoToFilePos64(zip.handle(), &e.pos) == UNZ_OK &&
                  unzOpenCurrentFile(zip.handle()) == UNZ_OK;
    m_damaged = !m_entryOpen;
    QIODevice::open(QIODevice::ReadOnly);
}

EntryDevice::~EntryDevice() {
    close();
}

void EntryDevice::close() {
    // A stop by the budget is reported through tooLarge alone, not also as damage; m_entryOpen
    // makes a second close, as from the destructor, do nothing more.
    if (m_entryOpen && unzCloseCurrentFile(m_zip.handle()) != UNZ_OK && !m_tooLarge)
        m_damaged = true;
    m_entryOpen = false;
    QIODevice::close();
}

qint64 EntryDevice::readData(char *data, qint64 max) {
    if (!m_entryOpen || m_tooLarge)
        return -1;
    const int n = unzReadCurrentFile(m_zip.handle(), data, unsigned(std::min<qint64>(max, kChunk)));
    if (n < 0) {
        m_damaged = true;
        return -1;
    }
    // As in stream, the bytes already in data are not handed on once the budget is spent, and
    // m_tooLarge makes every later read fail.
    if (!m_zip.spend(n)) {
        m_tooLarge = true;
        return -1;
    }
    m_done += n;
    return n;
}

// ---- writing ----

Writer::~Writer() {
    if (m_zip)
        zipClose(m_zip, nullptr);
}

bool Writer::open(const QString &path) {
    m_zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    return m_zip != nullptr;
}

void Writer::noteErrno() {
    // Callers clear errno before each minizip call; when the failure left it at zero, EIO stands
    // in so reason() still has something to say.
    m_errno = errno ? errno : EIO;
}

bool Writer::copyRaw(unzFile src, const Entry &e) {
    int method = 0, level = 0;
    // The last argument 1 opens the entry raw: the packed bytes come out as stored, with their
    // method and level, and beginRaw writes them back unchanged.
    if (unzGoToFilePos64(src, &e.pos) != UNZ_OK ||
        unzOpenCurrentFile2(src, &method, &level, 1) != UNZ_OK)
        return false;
    bool ok = beginRaw(e.name, &e.info, method, level, true);
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    qint64 copied = 0;
    while (ok) {
        const int n = unzReadCurrentFile(src, buffer.get(), unsigned(kChunk));
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        copied += n;
        ok = write(buffer.get(), n);
    }
    unzCloseCurrentFile(src);
    // The raw bytes copied must match the stored packed size, so a short copy fails even when
    // every read succeeded.
    ok = ok && copied == qint64(e.info.compressed_size);
    errno = 0;
    // A raw entry gets its uncompressed size and CRC from the old entry, as minizip cannot compute
    // them from packed bytes; skipped when beginRaw failed.
    if (m_open && zipCloseFileInZipRaw64(m_zip, e.info.uncompressed_size, e.info.crc) != ZIP_OK) {
        noteErrno();
        ok = false;
    }
    m_open = false;
    return ok;
}

bool Writer::begin(const QByteArray &name, const unz_file_info64 *info) {
    return beginRaw(name, info, Z_DEFLATED, kLevel, false);
}

bool Writer::beginRaw(const QByteArray &name, const unz_file_info64 *info, int method, int level,
                      bool raw) {
    zip_fileinfo zi{};
    uLong madeBy = 0, flag = 0;
    if (info) {
        zi.dosDate = info->dosDate;
        zi.internal_fa = info->internal_fa;
        zi.external_fa = info->external_fa;
        madeBy = info->version;
        // Only the UTF-8 name bit of the old flag is kept.
        flag = info->flag & 0x800; // names in UTF-8
    } else {
        const QDateTime now = QDateTime::currentDateTime();
        zi.tmz_date.tm_year = uInt(now.date().year());
        // QDate months run 1 to 12, tm_mon 0 to 11.
        zi.tmz_date.tm_mon = uInt(now.date().month() - 1);
        zi.tmz_date.tm_mday = uInt(now.date().day());
        zi.tmz_date.tm_hour = uInt(now.time().hour());
        zi.tmz_date.tm_min = uInt(now.time().minute());
        zi.tmz_date.tm_sec = uInt(now.time().second());
    }
    errno = 0;
    // -MAX_WBITS gives raw deflate streams as zip entries need; the old entry's version is passed
    // on as made-by.
    m_open = zipOpenNewFileInZip4_64(m_zip, name.constData(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                     method, level, raw ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                     nullptr, 0, madeBy, flag, 0) == ZIP_OK;
    if (!m_open)
        noteErrno();
    return m_open;
}

bool Writer::write(const char *data, qint64 n) {
    while (n > 0) {
        // Writes in parts of at most 1 GiB to fit minizip's unsigned length, e.g. 3 GiB goes as
        // three parts.
        const unsigned part = unsigned(std::min<qint64>(n, 1 << 30));
        errno = 0;
        if (zipWriteInFileInZip(m_zip, data, part) != ZIP_OK) {
            noteErrno();
            return false;
        }
        data += part;
        n -= part;
    }
    return true;
}

bool Writer::end() {
    m_open = false;
    errno = 0;
    if (zipCloseFileInZip(m_zip) == ZIP_OK)
        return true;
    noteErrno();
    return false;
}

bool Writer::put(const QByteArray &name, const unz_file_info64 *info, const QByteArray &bytes) {
    return begin(name, info) && write(bytes.constData(), bytes.size()) && end();
}

bool Writer::close() {
    errno = 0;
    const bool ok = zipClose(m_zip, nullptr) == ZIP_OK;
    // A failure noted earlier keeps its errno, so reason() tells the first cause rather than the
    // close's.
    if (!ok && !m_errno)
        noteErrno();
    // Cleared so the destructor does not close the archive a second time.
    m_zip = nullptr;
    return ok;
}

QString Writer::reason() const {
    return m_errno ? QString::fromLocal8Bit(std::strerror(m_errno)) : QString();
}

} // namespace Zip

namespace Xlsx {

qint64 maxUnpackedBytes() {
    return Zip::g_maxUnpacked;
}

void setMaxUnpackedBytes(qint64 bytes) {
    // Zero or a negative value restores the default kMaxUnpackedBytes.
    Zip::g_maxUnpacked = bytes > 0 ? bytes : kMaxUnpackedBytes;
}

} // namespace Xlsx
