// The Debian package made from the install rules: what it holds, what it declares, that
// its menu entry and metadata pass Debian's own checks, and that the program in it runs.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env = {},
        int timeoutMs = 300000) {
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("<did not finish>");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

#define RUN_OK(r) QVERIFY2((r).exitCode == 0, qPrintable((r).out + (r).err))
} // namespace

class TestPackage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void contents();
    void control();
    void desktopEntryAndMetadata();
    void unpackedProgramRuns();
    void lintianClean();
    void manualPages();

private:
    QTemporaryDir m_scratch;
    QString m_deb;
    QString m_root; // the package unpacked
    QStringList m_files;
};

void TestPackage::initTestCase() {
    QVERIFY(m_scratch.isValid());
    const QString build = qEnvironmentVariable("PK_BINARY_DIR");
    // The package is made inside the existing build tree; only its output goes elsewhere.
    const Run cpack =
        run(QStringLiteral("cpack"),
            {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", m_scratch.path()});
    RUN_OK(cpack);
    const QStringList debs = QDir(m_scratch.path()).entryList({"*.deb"}, QDir::Files);
    QCOMPARE(debs, QStringList{"pointkeeper_2.0-1_amd64.deb"});
    m_deb = m_scratch.filePath(debs.first());

    const Run list = run(QStringLiteral("dpkg-deb"), {"-c", m_deb});
    RUN_OK(list);
    for (const QString &line : list.out.split(u'\n', Qt::SkipEmptyParts))
        m_files << line.section(u' ', -1); // "./usr/bin/pointkeeper"

    m_root = m_scratch.filePath("root");
    RUN_OK(run(QStringLiteral("dpkg-deb"), {"-x", m_deb, m_root}));
}

void TestPackage::contents() {
    QStringList expected{"./usr/bin/pointkeeper",
                         "./usr/bin/pointkeeper-demo",
                         "./usr/share/pointkeeper/pointguide.html",
                         "./usr/share/applications/invalid.pointkeeper.PointKeeper.desktop",
                         "./usr/share/metainfo/invalid.pointkeeper.PointKeeper.metainfo.xml",
                         "./usr/share/icons/hicolor/scalable/apps/pointkeeper.svg",
                         "./usr/share/doc/pointkeeper/copyright",
                         "./usr/share/doc/pointkeeper/changelog.Debian.gz",
                         "./usr/share/man/man1/pointkeeper.1.gz",
                         "./usr/share/man/man1/pointkeeper-demo.1.gz"};
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        expected
            << QStringLiteral("./usr/share/icons/hicolor/%1x%1/apps/pointkeeper.png").arg(size);
    // Every picture the guide shows ships with it.
    QFile guide(m_root + "/usr/share/pointkeeper/pointguide.html");
    QVERIFY(guide.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(guide.readAll());
    auto pictures = QRegularExpression(QStringLiteral("src=\"([^\"]+)\"")).globalMatch(html);
    int count = 0;
    while (pictures.hasNext()) {
        expected << "./usr/share/pointkeeper/" + pictures.next().captured(1);
        ++count;
    }
    QVERIFY(count >= 10);
    for (const QString &f : expected)
        QVERIFY2(m_files.contains(f), qPrintable(f + " missing from the package"));
    // Nothing outside /usr, nothing of the build tree.
    for (const QString &f : m_files)
        QVERIFY2(f.startsWith("./usr/") || f == "./", qPrintable(f));

    // Each icon has the size its folder says.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QImage icon(
            m_root +
            QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/pointkeeper.png").arg(size));
        QCOMPARE(icon.size(), QSize(size, size));
    }
    // The programs are stripped executables.
    const Run file = run(QStringLiteral("file"), {"-b", m_root + "/usr/bin/pointkeeper"});
    RUN_OK(file);
    QVERIFY2(file.out.contains("ELF") && file.out.contains(", stripped"), qPrintable(file.out));
}

void TestPackage::control() {
    const Run fields =
        run(QStringLiteral("dpkg-deb"), {"-f", m_deb, "Package", "Version", "Depends", "Recommends",
                                         "Homepage", "Description"});
    RUN_OK(fields);
    QVERIFY(fields.out.contains("Package: pointkeeper\n"));
    QVERIFY(fields.out.contains("Version: 2.0-1\n"));
    const QString depends = fields.out.section("Depends: ", 1).section(u'\n', 0, 0);
    // The libraries it links, the Qt SQLite driver it loads at run time, a Chinese font
    // (without one every label is an empty box) and Qt's Chinese texts.
    for (const char *dep :
         {"libqt6core6", "libqt6widgets6", "libqt6network6", "libqt6sql6 ", "libqt6printsupport6",
          "libxlsxwriter", "libminizip", "libsqlite3", "libc6", "libqt6sql6-sqlite",
          "fonts-noto-cjk | fonts-wqy-microhei", "qt6-translations-l10n"})
        QVERIFY2(depends.contains(QString::fromLatin1(dep)),
                 qPrintable(QString::fromLatin1(dep) + " in " + depends));
    // The X11 platform plugin comes with libqt6gui6; nothing else is needed for it.
    QVERIFY2(!depends.contains(QStringLiteral("qt6-qpa-plugins")), qPrintable(depends));
    QVERIFY(fields.out.contains("Recommends: libssl3, libqt6sql6-psql\n"));
    // The summary once, then the longer text.
    QCOMPARE(fields.out.count(QStringLiteral("customer points for small shops")), 1);
    QVERIFY(fields.out.contains("Homepage: https://"));
}

void TestPackage::desktopEntryAndMetadata() {
    const QString desktop =
        m_root + "/usr/share/applications/invalid.pointkeeper.PointKeeper.desktop";
    const QString metainfo =
        m_root + "/usr/share/metainfo/invalid.pointkeeper.PointKeeper.metainfo.xml";
    RUN_OK(run(QStringLiteral("desktop-file-validate"), {desktop}));
    RUN_OK(run(QStringLiteral("appstreamcli"), {"validate", "--no-net", metainfo}));

    // The entry starts a program of the package, with an icon of the package, in Office.
    QFile f(desktop);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(f.readAll());
    QVERIFY(entry.contains("\nExec=pointkeeper\n"));
    QVERIFY(entry.contains("\nIcon=pointkeeper\n"));
    QVERIFY(entry.contains("\nName=青禾客户积分管理系统\n"));
    QVERIFY(entry.contains("\nComment="));
    QVERIFY(entry.contains("\nCategories=Office;\n"));
    QFile m(metainfo);
    QVERIFY(m.open(QIODevice::ReadOnly));
    QVERIFY(
        QString::fromUtf8(m.readAll())
            .contains("<launchable "
                      "type=\"desktop-id\">invalid.pointkeeper.PointKeeper.desktop</launchable>"));
}

void TestPackage::unpackedProgramRuns() {
    // Started from the unpacked tree, on a console without any display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    const Run version = run(m_root + "/usr/bin/pointkeeper", {"--version"}, env);
    RUN_OK(version);
    QCOMPARE(version.out, QStringLiteral("pointkeeper 2.0\n"));
    const Run demo = run(m_root + "/usr/bin/pointkeeper-demo", {"--help"}, env);
    RUN_OK(demo);
    // Every library the programs link is found on this system.
    for (const char *program : {"/usr/bin/pointkeeper", "/usr/bin/pointkeeper-demo"}) {
        const Run ldd = run(QStringLiteral("ldd"), {m_root + QString::fromLatin1(program)});
        RUN_OK(ldd);
        QVERIFY2(!ldd.out.contains(QStringLiteral("not found")), qPrintable(ldd.out));
    }
}

// Debian's own package checker: no error, and no warning but the ones explained here.
void TestPackage::lintianClean() {
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("lintian")).isEmpty(),
             "lintian is missing: ./test installs it");
    const Run lintian = run(QStringLiteral("lintian"), {"--tag-display-limit", "0", m_deb});
    QVERIFY2(lintian.exitCode >= 0, qPrintable(lintian.err));
    // Each accepted warning with the reason it is accepted.
    const QStringList explained = {
        // The changelog's first entry closes no Debian bug: the package is not part of
        // Debian, so there is no ITP bug for it to close.
        QStringLiteral("initial-upload-closes-no-bugs"),
    };
    QStringList faults;
    for (const QString &line : (lintian.out + lintian.err).split(u'\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("E: ")) && !line.startsWith(QLatin1String("W: ")))
            continue;
        const QString tag = line.section(u' ', 2, 2);
        if (line.startsWith(QLatin1String("E: ")) || !explained.contains(tag))
            faults << line;
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

// Both manual pages render without a warning from man and groff, and name their program.
void TestPackage::manualPages() {
    for (const char *name : {"pointkeeper", "pointkeeper-demo"}) {
        const QString page =
            m_root + QStringLiteral("/usr/share/man/man1/%1.1.gz").arg(QString::fromLatin1(name));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        const Run man = run(QStringLiteral("man"), {"--warnings", "-E", "UTF-8", "-l", page}, env);
        RUN_OK(man);
        QVERIFY2(man.err.isEmpty(), qPrintable(man.err));
        QVERIFY2(man.out.contains(QStringLiteral("SYNOPSIS")) &&
                     man.out.contains(QString::fromLatin1(name)),
                 qPrintable(man.out));
    }
}

QTEST_MAIN(TestPackage)
#include "tst_package.moc"
