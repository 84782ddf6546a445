// Export figures: 100,000 customer rows of 9 columns to a new workbook, and 1,000 rows
// appended to a workbook that holds 100,000, each beside the floor of writing the same
// strings straight through libxlsxwriter in the same run; peak memory growth of each.
//
//   bench_export [runs]      (default 5 runs; medians are printed)

#include "export/ExcelSheet.h"
#include "export/TableExport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

qint64 statusKb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Resets the peak to the present size, so that VmHWM afterwards is this step's peak.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

struct Figure {
    double medianMs = 0;
    qint64 peakGrowthKb = 0; // largest of the runs
};

Figure measure(int runs, const std::function<void()> &prepare, const std::function<bool()> &op)
{
    std::vector<double> times;
    Figure fig;
    for (int i = 0; i < runs; ++i) {
        if (prepare)
            prepare();
        resetPeak();
        const qint64 base = statusKb("VmRSS:");
        QElapsedTimer t;
        t.start();
        if (!op()) {
            std::fprintf(stderr, "operation failed\n");
            std::exit(1);
        }
        times.push_back(t.nsecsElapsed() / 1e6);
        fig.peakGrowthKb = std::max(fig.peakGrowthKb, statusKb("VmHWM:") - base);
    }
    std::sort(times.begin(), times.end());
    fig.medianMs = times[times.size() / 2];
    return fig;
}

ExportTable makeTable(int rows, int offset)
{
    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("性别"), QStringLiteral("电话"), QStringLiteral("地址"),
                QStringLiteral("备注"), QStringLiteral("积分数"), QStringLiteral("总消费"),
                QStringLiteral("总成本"), QStringLiteral("总盈利")};
    t.rows.reserve(rows);
    for (int k = 0; k < rows; ++k) {
        const int i = k + offset;
        t.rows << QStringList{QStringLiteral("客户%1").arg(i), i % 3 ? QStringLiteral("男") : QStringLiteral("女"),
                              QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')),
                              QStringLiteral("青禾市幸福路%1号").arg(i % 997), i % 5 ? QString() : QStringLiteral("老客户"),
                              QString::number(i % 5000), QString::number(i * 7 % 100000),
                              QString::number(i * 3 % 60000), QString::number(i * 4 % 40000)};
    }
    return t;
}

// The strings of a table, as UTF-8, row by row (header first).
using Utf8Rows = std::vector<std::vector<QByteArray>>;

Utf8Rows utf8(const QList<QStringList> &rows)
{
    Utf8Rows out;
    out.reserve(rows.size());
    for (const QStringList &row : rows) {
        std::vector<QByteArray> r;
        for (const QString &s : row)
            r.push_back(s.toUtf8());
        out.push_back(std::move(r));
    }
    return out;
}

// The floor: the same strings, one sheet each, straight through libxlsxwriter.
bool floorWrite(const QString &path, const std::vector<std::pair<const char *, const Utf8Rows *>> &sheets,
                bool constantMemory)
{
    lxw_workbook_options options{};
    options.constant_memory = constantMemory;
    lxw_workbook *book = workbook_new_opt(QFile::encodeName(path).constData(), &options);
    for (const auto &[name, rows] : sheets) {
        lxw_worksheet *sheet = workbook_add_worksheet(book, name);
        for (size_t r = 0; r < rows->size(); ++r)
            for (size_t c = 0; c < (*rows)[r].size(); ++c)
                if (!(*rows)[r][c].isEmpty())
                    worksheet_write_string(sheet, lxw_row_t(r), lxw_col_t(c), (*rows)[r][c].constData(), nullptr);
    }
    return workbook_close(book) == LXW_NO_ERROR;
}

bool ourWrite(const QString &path, const ExportTable &table, bool constantMemory)
{
    // The same steps as ExportTableToFile, with the writing mode chosen here.
    CExcelSheet sheet(path, ExportText::kSheetName, true);
    sheet.SetConstantMemory(constantMemory);
    sheet.StartBatch();
    if (!sheet.HasContent() && !sheet.SetHeaderRow(table.titles, false))
        return false;
    for (const QStringList &row : table.rows)
        if (!sheet.PutRow(row, 0, false))
            return false;
    return sheet.Flush();
}

void print(const char *what, const Figure &ours, const Figure &floor)
{
    std::printf("%-44s %9.1f ms  floor %9.1f ms  ratio %5.2f   peak growth %7.1f MB (floor %6.1f MB)\n", what,
                ours.medianMs, floor.medianMs, ours.medianMs / floor.medianMs, ours.peakGrowthKb / 1024.0,
                floor.peakGrowthKb / 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench_export-XXXXXX"));
    const QString fresh = dir.filePath(QStringLiteral("new.xlsx"));
    const QString floorPath = dir.filePath(QStringLiteral("floor.xlsx"));

    const ExportTable big = makeTable(100000, 0);
    const ExportTable more = makeTable(1000, 100000);
    const Utf8Rows bigUtf8 = utf8(QList<QStringList>{big.titles} + big.rows);
    const Utf8Rows appendedUtf8 = utf8(QList<QStringList>{big.titles} + big.rows + more.rows);
    std::printf("export: %d runs, medians; %lld rows x %lld columns\n", runs, qint64(big.rows.size()),
                qint64(big.titles.size()));

    auto removeFresh = [&]() { QFile::remove(fresh); };
    for (bool constantMemory : {true, false}) {
        const char *mode = constantMemory ? "constant memory (inline strings)" : "shared strings";
        const Figure floor = measure(runs, [&]() { QFile::remove(floorPath); },
                                     [&]() { return floorWrite(floorPath, {{"工作表", &bigUtf8}}, constantMemory); });
        const Figure ours = measure(runs, removeFresh, [&]() { return ourWrite(fresh, big, constantMemory); });
        char what[128];
        std::snprintf(what, sizeof what, "new workbook, %s", mode);
        print(what, ours, floor);
    }

    // Appending: each run starts from a copy of a workbook of 100,000 rows made by the export.
    const QString base = dir.filePath(QStringLiteral("base.xlsx"));
    if (ExportTableToFile(base, big).status != ExportResult::Ok)
        return 1;
    const QString target = dir.filePath(QStringLiteral("append.xlsx"));
    auto copyBase = [&]() {
        QFile::remove(target);
        QFile::copy(base, target);
    };
    std::printf("workbook of 100,000 rows: %.1f MB\n", QFile(base).size() / 1048576.0);
    for (bool constantMemory : {true, false}) {
        const char *mode = constantMemory ? "constant memory (inline strings)" : "shared strings";
        // The same strings as the finished file: the sheet with old and new rows, and the backup.
        const Figure floor = measure(runs, [&]() { QFile::remove(floorPath); }, [&]() {
            return floorWrite(floorPath, {{"工作表", &appendedUtf8}, {"SheetBackup", &bigUtf8}}, constantMemory);
        });
        const Figure ours = measure(runs, copyBase, [&]() { return ourWrite(target, more, constantMemory); });
        char what[128];
        std::snprintf(what, sizeof what, "append 1,000 to 100,000, %s", mode);
        print(what, ours, floor);
    }
    // Of the append, reading the old workbook alone.
    const Figure read = measure(runs, nullptr, [&]() {
        CExcelSheet sheet(base, ExportText::kSheetName, true);
        return sheet.HasContent() && sheet.GetRowCount() == 100001;
    });
    std::printf("%-44s %9.1f ms  peak growth %7.1f MB\n", "of which reading 100,000 rows", read.medianMs,
                read.peakGrowthKb / 1024.0);
    // CSV, for comparison.
    const QString csv = dir.filePath(QStringLiteral("new.csv"));
    const Figure text = measure(runs, [&]() { QFile::remove(csv); }, [&]() {
        return ExportTableToFile(csv, big).status == ExportResult::Ok;
    });
    std::printf("%-44s %9.1f ms  peak growth %7.1f MB\n", "new CSV file", text.medianMs, text.peakGrowthKb / 1024.0);
    return 0;
}
