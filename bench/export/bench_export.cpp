// Export figures: 100,000 customer rows of 9 columns to a new workbook, and 1,000 rows
// appended to a workbook that holds 100,000, each beside the floor of writing the same
// strings straight through libxlsxwriter in the same run; peak memory growth of each.
//
//   bench_export [runs]      (default 5 runs; medians are printed)

#include "export/ExcelSheet.h"
#include "export/TableExport.h"

#include "BenchUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Holds the median time of a case and its peak memory growth; peakGrowthKb is -1 when the child
// process failed or timed out.
struct Figure {
    double medianMs = 0;
    qint64 peakGrowthKb = 0; // one run, in a fresh process
};

// The row numbers start at offset, so rows made with offset 100,000 continue the numbering of the
// base table. Every fifth row gets the remark 老客户 and the others leave it empty. The phone number
// is 138 followed by eight zero-padded digits, so i = 42 gives 13800000042.
ExportTable makeTable(int rows, int offset) {
    ExportTable t;
    t.titles = {QStringLiteral("名字"),   QStringLiteral("性别"),   QStringLiteral("电话"),
                QStringLiteral("地址"),   QStringLiteral("备注"),   QStringLiteral("积分数"),
                QStringLiteral("总消费"), QStringLiteral("总成本"), QStringLiteral("总盈利")};
    t.rows.reserve(rows);
    for (int k = 0; k < rows; ++k) {
        const int i = k + offset;
        t.rows << QStringList{QStringLiteral("客户%1").arg(i),
                              i % 3 ? QStringLiteral("男") : QStringLiteral("女"),
                              QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')),
                              QStringLiteral("青禾市幸福路%1号").arg(i % 997),
                              i % 5 ? QString() : QStringLiteral("老客户"),
                              QString::number(i % 5000),
                              QString::number(i * 7 % 100000),
                              QString::number(i * 3 % 60000),
                              QString::number(i * 4 % 40000)};
    }
    return t;
}

// The strings of a table, as UTF-8, row by row (header first).
using Utf8Rows = std::vector<std::vector<QByteArray>>;

// Converts every cell to UTF-8 once, before any timing, so the floor does not pay for the
// conversion.
Utf8Rows utf8(const QList<QStringList> &rows) {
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
bool floorWrite(const QString &path,
                const std::vector<std::pair<const char *, const Utf8Rows *>> &sheets,
                bool constantMemory) {
    // The options start zeroed. constant_memory selects libxlsxwriter's mode that writes rows as
    // they arrive with inline strings; otherwise strings are collected into a shared table that is
    // written when the workbook closes.
    lxw_workbook_options options{};
    options.constant_memory = constantMemory;
    lxw_workbook *book = workbook_new_opt(QFile::encodeName(path).constData(), &options);
    for (const auto &[name, rows] : sheets) {
        lxw_worksheet *sheet = workbook_add_worksheet(book, name);
        // Empty strings are skipped, so no cell is written for them.
        for (size_t r = 0; r < rows->size(); ++r)
            for (size_t c = 0; c < (*rows)[r].size(); ++c)
                if (!(*rows)[r][c].isEmpty())
                    worksheet_write_string(sheet, lxw_row_t(r), lxw_col_t(c),
                                           (*rows)[r][c].constData(), nullptr);
    }
    // Success depends only on workbook_close; the results of the single string writes are not
    // checked.
    return workbook_close(book) == LXW_NO_ERROR;
}

bool ourWrite(const QString &path, const ExportTable &table, bool constantMemory) {
    // The same steps as ExportTableToFile, with the writing mode chosen here.
    CExcelSheet sheet(path, ExportText::kSheetName, true);
    sheet.SetConstantMemory(constantMemory);
    sheet.StartBatch();
    // The header is written only when the sheet has no content, so appending to base.xlsx keeps
    // its header and adds rows after the existing ones.
    if (!sheet.HasContent() && !sheet.SetHeaderRow(table.titles, false))
        return false;
    // The first row that fails to be put ends the write with false, and Flush is not reached.
    for (const QStringList &row : table.rows)
        if (!sheet.PutRow(row, 0, false))
            return false;
    return sheet.Flush();
}

struct Inputs {
    ExportTable big = makeTable(100000, 0);
    ExportTable more = makeTable(1000, 100000);
    // Header first, then the 100,000 rows; appendedUtf8 below adds the 1,000 extra rows, 101,001
    // rows in all.
    Utf8Rows bigUtf8 = utf8(QList<QStringList>{big.titles} + big.rows);
    Utf8Rows appendedUtf8 = utf8(QList<QStringList>{big.titles} + big.rows + more.rows);
};

// One operation of the benchmark, by name; dir holds base.xlsx (a workbook of 100,000
// rows made by the export) and receives the output.
struct Case {
    // The name is the key for the timings and figures and selects the case in the --peak child
    // process.
    const char *name;
    // An empty title marks a floor case, which gets no line of its own and only supplies figures
    // to the matching case.
    const char *title;
    std::function<void(const QString &dir)> prepare;
    std::function<bool(const Inputs &, const QString &dir)> run;
};

// Makes four cases for each writing mode, with the suffixes -cm and -ss, then a read case and a
// CSV case. strdup gives each name a buffer that outlives the temporary std::string it was built
// from.
std::vector<Case> cases() {
    auto out = [](const QString &dir, const char *name) {
        return dir + u'/' + QLatin1String(name);
    };
    // Returns a prepare step that deletes the output, so every run writes a new file.
    auto fresh = [out](const char *name) {
        return [out, name](const QString &dir) { QFile::remove(out(dir, name)); };
    };
    // Replaces append.xlsx with a copy of base.xlsx before each run, so every append starts from
    // 100,000 rows instead of a workbook that grows from run to run.
    auto copyBase = [out](const QString &dir) {
        QFile::remove(out(dir, "append.xlsx"));
        QFile::copy(out(dir, "base.xlsx"), out(dir, "append.xlsx"));
    };
    std::vector<Case> list;
    for (bool cm : {true, false}) {
        const char *suffix = cm ? "-cm" : "-ss";
        list.push_back(
            {strdup((std::string("floor-new") + suffix).c_str()), "", fresh("floor.xlsx"),
             [=](const Inputs &in, const QString &dir) {
                 return floorWrite(out(dir, "floor.xlsx"), {{"工作表", &in.bigUtf8}}, cm);
             }});
        list.push_back(
            {strdup((std::string("new") + suffix).c_str()),
             cm ? "new workbook, constant memory (inline strings)" : "new workbook, shared strings",
             fresh("new.xlsx"), [=](const Inputs &in, const QString &dir) {
                 return ourWrite(out(dir, "new.xlsx"), in.big, cm);
             }});
        list.push_back({strdup((std::string("floor-append") + suffix).c_str()), "",
                        fresh("floor.xlsx"), [=](const Inputs &in, const QString &dir) {
                            // The append floor writes two sheets: the full 101,000-row table and a
                            // second sheet named SheetBackup with the 100,000 base rows.
                            return floorWrite(
                                out(dir, "floor.xlsx"),
                                {{"工作表", &in.appendedUtf8}, {"SheetBackup", &in.bigUtf8}}, cm);
                        }});
        list.push_back({strdup((std::string("append") + suffix).c_str()),
                        cm ? "append 1,000 to 100,000, constant memory"
                           : "append 1,000 to 100,000, shared strings",
                        copyBase, [=](const Inputs &in, const QString &dir) {
                            return ourWrite(out(dir, "append.xlsx"), in.more, cm);
                        }});
    }
    // Has no prepare step and no floor. It succeeds only when base.xlsx reports 100,001 rows,
    // which are the header plus 100,000 rows.
    list.push_back({"read", "of which reading the 100,000 rows", nullptr,
                    [=](const Inputs &, const QString &dir) {
                        CExcelSheet sheet(out(dir, "base.xlsx"), ExportText::kSheetName, true);
                        return sheet.HasContent() && sheet.GetRowCount() == 100001;
                    }});
    list.push_back(
        {"csv", "new CSV file", fresh("new.csv"), [=](const Inputs &in, const QString &dir) {
             // The table goes through ExportTableToFile with a .csv path.
             return ExportTableToFile(out(dir, "new.csv"), in.big).status == ExportResult::Ok;
         }});
    return list;
}

// The peak memory growth of one run of a case, measured in a fresh process.
qint64 peakGrowthKb(const char *name, const QString &dir) {
    // Runs this program again as --peak name dir and reads the number it prints. A wait of more
    // than 600,000 ms or a nonzero exit gives -1.
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--peak"), QLatin1String(name), dir});
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return -1;
    return p.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const std::vector<Case> all = cases();
    // Child mode prints the peak growth of one case and exits.
    if (argc == 4 && qstrcmp(argv[1], "--peak") == 0) {
        // The inputs are built before the peak is reset, so their memory counts in the base and
        // not in the growth.
        const Inputs in;
        for (const Case &c : all) {
            if (qstrcmp(c.name, argv[2]) != 0)
                continue;
            if (c.prepare)
                c.prepare(QString::fromLocal8Bit(argv[3]));
            resetPeak();
            const qint64 base = statusKb("VmRSS:");
            if (!c.run(in, QString::fromLocal8Bit(argv[3])))
                return 1;
            std::printf("%lld\n", statusKb("VmHWM:") - base);
            return 0;
        }
        // A case name that matches no case exits with 1, which the parent reads as -1.
        return 1;
    }

    // runs is at least 1, so every vector of times has a median.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    // The directory is made under the current directory and is removed when tmp goes out of scope.
    QTemporaryDir tmp(QDir::currentPath() + QStringLiteral("/bench_export-XXXXXX"));
    const QString dir = tmp.path();
    const Inputs in;
    // base.xlsx is written once by the export itself; the append, read and peak runs all depend on
    // it.
    if (ExportTableToFile(dir + QStringLiteral("/base.xlsx"), in.big).status != ExportResult::Ok)
        return 1;
    std::printf(
        "export: %d runs, medians; %lld rows x %lld columns; workbook of 100,000 rows: %.1f MB\n",
        runs, qint64(in.big.rows.size()), qint64(in.big.titles.size()),
        QFile(dir + QStringLiteral("/base.xlsx")).size() / 1048576.0);

    // Runs alternate between the cases, so that a busy machine weighs on each alike.
    std::map<std::string, std::vector<double>> times;
    for (int i = 0; i < runs; ++i) {
        for (const Case &c : all) {
            if (c.prepare)
                c.prepare(dir);
            QElapsedTimer t;
            t.start();
            if (!c.run(in, dir)) {
                std::fprintf(stderr, "%s failed\n", c.name);
                return 1;
            }
            times[c.name].push_back(t.nsecsElapsed() / 1e6);
        }
    }
    std::map<std::string, Figure> figures;
    for (const Case &c : all) {
        std::vector<double> &v = times[c.name];
        // Takes the upper middle for an even count, as median() does; with 4 runs it is index 2.
        std::sort(v.begin(), v.end());
        // Peak growth is measured after all timing, in one child process per case that reuses the
        // same directory.
        figures[c.name] = {v[v.size() / 2], peakGrowthKb(c.name, dir)};
    }
    // Without a floor, 34 spaces stand in for the floor and ratio columns so that the peak column
    // lines up.
    auto line = [](const char *what, const Figure &ours, const Figure *floor) {
        std::printf("%-46s %8.1f ms", what, ours.medianMs);
        if (floor)
            std::printf("  floor %8.1f ms  ratio %5.2f", floor->medianMs,
                        ours.medianMs / floor->medianMs);
        else
            std::printf("%34s", "");
        std::printf("   peak growth %7.1f MB", ours.peakGrowthKb / 1024.0);
        if (floor)
            std::printf(" (floor %6.1f MB)", floor->peakGrowthKb / 1024.0);
        std::printf("\n");
    };
    for (const Case &c : all) {
        if (!*c.title)
            continue;
        const std::string name = c.name;
        // Looks up the matching floor by adding a prefix, so new-cm pairs with floor-new-cm; read
        // and csv have none.
        const auto floor = figures.find("floor-" + name);
        line(c.title, figures[name], floor == figures.end() ? nullptr : &floor->second);
    }
    return 0;
}
