/*
 * A settings group that chooses between this computer's database file and a PostgreSQL server, and
 * copies a shop's data between the two. The fields show the server the shop is using now, or else
 * the saved address; typedAddress() checks them before every server action. Apply saves the choice
 * through ShopAdmin::setDataSource, and after connecting it prepares a server first. Each move
 * runs ShopAdmin::moveToServer or moveToFile under a MoveProgress, then saves the new choice with
 * Settings::setDataSource; every change takes effect at the next start. Slow connects run inside
 * WaitFor::run.
 */
#include "settings/ServerPage.h"

#include "settings/ShopAdmin.h"
#include "settings/ShopBackup.h"
#include "store/DataDir.h"
#include "ui/DigitsOnly.h"
#include "ui/Prompt.h"
#include "ui/WaitFor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>

namespace {

// autoDefault is off so that Enter in an address field does not press a button.
QPushButton *makeButton(const QString &text, const char *name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
}

QLineEdit *makeEdit(const char *name, QWidget *parent) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    return e;
}

// A move of a whole shop takes a while: its progress, with a way to stop it (nothing is
// kept of a stopped move).
class MoveProgress {
public:
    // The range 0–1000 gives progress in tenths of a percent. With autoClose and autoReset off,
    // reaching 1000 neither hides nor resets the dialog. The dialog appears only if the move runs
    // longer than 300 ms.
    explicit MoveProgress(QWidget *parent)
        : m_dialog(QStringLiteral("正在复制数据..."), QStringLiteral("取消"), 0, 1000, parent) {
        m_dialog.setObjectName(QStringLiteral("moveProgress"));
        m_dialog.setWindowTitle(QStringLiteral("数据迁移"));
        m_dialog.setWindowModality(Qt::WindowModal);
        m_dialog.setMinimumDuration(300);
        m_dialog.setAutoClose(false);
        m_dialog.setAutoReset(false);
        m_dialog.setValue(0);
        // The wait cursor is restored by the destructor, so it returns on every way out of the
        // scope that holds this object.
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~MoveProgress() { QApplication::restoreOverrideCursor(); }
    Transfer::Progress callback() {
        return [this](qint64 done, qint64 total) {
            // Scales done/total to 0–1000 in qint64; 250 of 1000 rows gives 250. A total of 0
            // shows 0 and avoids dividing by zero. The callback returns false once Cancel has been
            // pressed, and true until then.
            m_dialog.setValue(total > 0 ? int(done * 1000 / total) : 0);
            return !m_dialog.wasCanceled();
        };
    }

private:
    QProgressDialog m_dialog;
};

} // namespace

CServerPage::CServerPage(Shop &shop, QWidget *parent)
    : QGroupBox(QStringLiteral("数据库位置"), parent), m_shop(shop) {
    setObjectName(QStringLiteral("serverPage"));
    m_local = new QRadioButton(QStringLiteral("本机数据库"), this);
    m_local->setObjectName(QStringLiteral("localDatabaseRadio"));
    m_server = new QRadioButton(QStringLiteral("服务器数据库"), this);
    m_server->setObjectName(QStringLiteral("serverDatabaseRadio"));
    auto *group = new QButtonGroup(this);
    group->addButton(m_local);
    group->addButton(m_server);
    m_host = makeEdit("serverHostEdit", this);
    m_port = makeEdit("serverPortEdit", this);
    // Digits only, at most five of them; the 1–65535 range is checked in typedAddress.
    DigitsOnly::install(m_port, 5);
    m_database = makeEdit("serverDatabaseEdit", this);
    m_user = makeEdit("serverUserEdit", this);
    m_test = makeButton(QStringLiteral("测试连接"), "testConnectionButton", this);
    m_apply = makeButton(QStringLiteral("应用"), "applyDatabaseButton", this);
    m_toServer = makeButton(QStringLiteral("本机数据迁移到服务器"), "moveToServerButton", this);
    m_toFile = makeButton(QStringLiteral("服务器数据迁移到本机"), "moveToFileButton", this);
    // Shows the source actually in use now, which can differ from the saved choice until the
    // program restarts.
    auto *inUse = new QLabel(QStringLiteral("正在使用: ") + shop.source().describe(), this);
    inUse->setObjectName(QStringLiteral("databaseInUseLabel"));
    auto *hint = new QLabel(QStringLiteral("本程序不保存数据库密码：请把密码写在 ~/.pgpass 文件中，"
                                           "或设置环境变量 PGPASSWORD。"),
                            this);
    hint->setWordWrap(true);

    auto *g = new QGridLayout(this);
    auto *radios = new QHBoxLayout;
    radios->addWidget(m_local);
    radios->addWidget(m_server);
    radios->addStretch();
    radios->addWidget(inUse);
    g->addLayout(radios, 0, 0, 1, 4);
    g->addWidget(new QLabel(QStringLiteral("服务器地址:"), this), 1, 0);
    g->addWidget(m_host, 1, 1);
    g->addWidget(new QLabel(QStringLiteral("端口:"), this), 1, 2);
    g->addWidget(m_port, 1, 3);
    g->addWidget(new QLabel(QStringLiteral("数据库名:"), this), 2, 0);
    g->addWidget(m_database, 2, 1);
    g->addWidget(new QLabel(QStringLiteral("用户名:"), this), 2, 2);
    g->addWidget(m_user, 2, 3);
    g->addWidget(hint, 3, 0, 1, 4);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_test);
    buttons->addWidget(m_toServer);
    buttons->addWidget(m_toFile);
    buttons->addStretch();
    buttons->addWidget(m_apply);
    g->addLayout(buttons, 4, 0, 1, 4);
    g->setColumnStretch(1, 1);

    // The radio below shows the saved choice for the shop's database path, while the fields show
    // the live server if there is one.
    const Settings settings = shop.settings();
    const ServerAddress a =
        shop.source().isServer() ? shop.source().server : settings.serverAddress();
    m_host->setText(a.host);
    m_port->setText(QString::number(a.port));
    m_database->setText(a.database);
    m_user->setText(a.user);
    (settings.dataSource(shop.paths().dbPath).isServer() ? m_server : m_local)->setChecked(true);

    connect(m_test, &QPushButton::clicked, this, &CServerPage::OnTestConnection);
    connect(m_apply, &QPushButton::clicked, this, &CServerPage::OnApplyDatabase);
    connect(m_toServer, &QPushButton::clicked, this, &CServerPage::OnMoveToServer);
    connect(m_toFile, &QPushButton::clicked, this, &CServerPage::OnMoveToFile);
}

// The checks run in this order: host, then port, then database; the user may be empty. Example:
// "70000" parses but is over 65535 and is refused, and "" fails to parse.
std::optional<ServerAddress> CServerPage::typedAddress() {
    ServerAddress a;
    a.host = m_host->text().trimmed();
    a.database = m_database->text().trimmed();
    a.user = m_user->text().trimmed();
    bool ok = false;
    a.port = m_port->text().trimmed().toInt(&ok);
    if (a.host.isEmpty()) {
        Prompt::info(this, QStringLiteral("服务器地址不能为空!"));
        return std::nullopt;
    }
    // ok is false for empty or non-numeric text, so both of those give the port message.
    if (!ok || a.port < 1 || a.port > 65535) {
        Prompt::info(this, QStringLiteral("端口必须是 1 到 65535 之间的整数!"));
        return std::nullopt;
    }
    if (a.database.isEmpty()) {
        Prompt::info(this, QStringLiteral("数据库名不能为空!"));
        return std::nullopt;
    }
    return a;
}

void CServerPage::OnTestConnection() {
    const auto a = typedAddress();
    if (!a)
        return;
    QString text;
    WaitFor::run(this, QStringLiteral("正在连接服务器数据库 %1 ...").arg(a->display()),
                 [&] { DataDir::probeServer(*a, &text); });
    Prompt::info(this, text);
}

void CServerPage::OnApplyDatabase() {
    Settings settings = m_shop.settings();
    // Choosing the local file keeps whatever address is typed, without checking it, since the
    // server will not be used.
    if (m_local->isChecked()) {
        // The address is kept for later.
        ServerAddress a = settings.serverAddress();
        a.host = m_host->text().trimmed();
        a.database = m_database->text().trimmed();
        a.user = m_user->text().trimmed();
        // The port is not checked here; text that is not a number is stored as 0.
        a.port = m_port->text().toInt();
        if (const DbResult r = ShopAdmin::setDataSource(m_shop, false, a); !r.ok()) {
            Prompt::info(this, r.message());
            return;
        }
        Prompt::info(this, QStringLiteral("应用成功!\n重新启动本程序后使用本机数据库。"));
        return;
    }
    const auto a = typedAddress();
    if (!a)
        return;
    QString error;
    bool ready = false;
    // An empty database gets the program's tables now, so that the next start finds it
    // ready.
    WaitFor::run(this, QStringLiteral("正在连接服务器数据库 %1 ...").arg(a->display()),
                 [&] { ready = DataDir::prepareServer(*a, &error); });
    // The choice is saved only after the server is reachable and prepared, so the next start does
    // not meet an unusable database.
    if (!ready) {
        Prompt::info(this, QStringLiteral("应用失败!\n") + error);
        return;
    }
    if (const DbResult r = ShopAdmin::setDataSource(m_shop, true, *a); !r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    Prompt::info(
        this, QStringLiteral("应用成功!\n重新启动本程序后使用服务器数据库 %1。").arg(a->display()));
}

void CServerPage::OnMoveToServer() {
    const auto a = typedAddress();
    if (!a)
        return;
    if (!Prompt::confirm(this,
                         QStringLiteral("将本机数据库中的全部客户和记录复制到服务器数据库 %1 中。\n"
                                        "服务器数据库必须是空的。继续吗？")
                             .arg(a->display())))
        return;
    QString error;
    bool ok;
    {
        // The progress object lives in its own scope, so the dialog and the wait cursor are gone
        // before the result message appears.
        MoveProgress progress(this);
        ok = ShopAdmin::moveToServer(m_shop, *a, &error, progress.callback());
    }
    if (!ok) {
        Prompt::info(this, QStringLiteral("迁移失败!\n") + error);
        return;
    }
    // The shop goes on with the server from the next start.
    Settings settings = m_shop.settings();
    // If saving this fails, the data has still been moved; the message then asks the user to press
    // 应用 by hand.
    const bool saved = settings.setDataSource(true, *a);
    // Brings the radio in line with the choice just saved.
    m_server->setChecked(true);
    Prompt::info(
        this,
        saved ? QStringLiteral("迁移成功!数据已核对无误。\n重新启动本程序后使用服务器数据库 %1。")
                    .arg(a->display())
              : QStringLiteral(
                    "迁移成功!数据已核对无误。\n但无法保存设置，请选择“服务器数据库”后点“应用”。"));
}

void CServerPage::OnMoveToFile() {
    const auto a = typedAddress();
    if (!a)
        return;
    if (!Prompt::confirm(this,
                         QStringLiteral("将服务器数据库 %1 中的全部客户和记录复制到本机数据库。\n"
                                        "本机数据库原有的数据会先另存为一个备份文件。继续吗？")
                             .arg(a->display())))
        return;
    QString error, safety;
    bool ok;
    {
        MoveProgress progress(this);
        // safety receives the path where the old local data was kept; it is empty when no copy was
        // made, and then no path is shown.
        ok = ShopAdmin::moveToFile(m_shop, *a, &safety, &error, progress.callback());
    }
    if (!ok) {
        Prompt::info(this, QStringLiteral("迁移失败!\n") + error);
        return;
    }
    Settings settings = m_shop.settings();
    // Switches back to the local file but keeps the server address in the settings.
    const bool saved = settings.setDataSource(false, *a);
    m_local->setChecked(true);
    QString text = QStringLiteral("迁移成功!数据已核对无误。\n");
    text += saved ? QStringLiteral("重新启动本程序后使用本机数据库。")
                  : QStringLiteral("但无法保存设置，请选择“本机数据库”后点“应用”。");
    if (!safety.isEmpty())
        text += QStringLiteral("\n原来的本机数据库已保存为: ") + QDir::toNativeSeparators(safety);
    Prompt::info(this, text);
}
