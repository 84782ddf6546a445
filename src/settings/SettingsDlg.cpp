/*
 * The system settings dialog: the operator's own password, the points rate, a button that opens
 * the levels dialog, manual backup and restore, and the automatic-backup target, timing and keep
 * days; the server and operators pages fill a right-hand column. m_settings is taken from
 * shop.settings() at construction; the keep days and the last-backup line are read and saved
 * through it, and the other changes go through ShopAdmin or Operators. A restore has two steps:
 * prepareRestore checks the chosen file and reports what it holds, and after the owner confirms,
 * any pending automatic copy is waited for before installRestore replaces the database.
 * m_bRestored records that a restore succeeded.
 */
#include "settings/SettingsDlg.h"

#include "settings/LevelsDlg.h"

#include "res/Icons.h"
#include "settings/AutoBackup.h"
#include "settings/Backup.h"
#include "settings/OperatorsPage.h"
#include "settings/ServerPage.h"
#include "settings/ShopAdmin.h"
#include "settings/ShopBackup.h"
#include "store/Database.h"
#include "store/Operators.h"
#include "ui/DigitsOnly.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The one file-type filter used by all three file dialogs.
const QString kDbkFilter = QStringLiteral("数据库备份文件(*.dbk)");

// setDefault(false) together with autoDefault off keeps Enter in a field from pressing any of the
// dialog's buttons.
QPushButton *makeButton(const QString &text, const char *name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

// With a null icon the label stays empty but still takes its grid cell, so the columns line up the
// same way.
QLabel *iconLabel(int resourceId, QWidget *parent) {
    auto *l = new QLabel(parent);
    const QIcon icon = Icons::icon(resourceId);
    if (!icon.isNull())
        l->setPixmap(icon.pixmap(32, 32));
    return l;
}

// The directory a file dialog starts in: that of the path in the field, else home.
QString startDir(const QString &fieldText) {
    // A relative path is resolved against the current directory. If the folder does not exist, the
    // home directory is used.
    if (!fieldText.isEmpty()) {
        const QFileInfo fi(fieldText);
        if (fi.absoluteDir().exists())
            return fi.absolutePath();
    }
    return QDir::homePath();
}

// A name typed without an extension in the file dialog gets ".dbk".
QString withDefaultSuffix(const QString &chosen) {
    // Example: "/home/a/shop" with no suffix, and not an existing file, becomes
    // "/home/a/shop.dbk". An existing file without a suffix is left as it is, and checkDbkPath
    // then refuses it.
    if (!chosen.isEmpty() && QFileInfo(chosen).suffix().isEmpty() && !QFileInfo(chosen).isFile())
        return chosen + QStringLiteral(".dbk");
    return chosen;
}

// The checks shared by a manual backup or restore and the automatic target.
bool checkDbkPath(QWidget *parent, const QString &path) {
    if (path.isEmpty()) {
        Prompt::info(parent, QStringLiteral("文件位置不能为空!"));
        return false;
    }
    // The comparison is case-sensitive, so "x.DBK" is refused.
    if (!path.endsWith(QStringLiteral(".dbk"), Qt::CaseSensitive)) {
        Prompt::info(parent, QStringLiteral("文件类型不是.dbk!请重新浏览选择!"));
        return false;
    }
    return true;
}

// A message and, on its own line below, the reason.
QString withReason(const QString &message, const QString &reason) {
    // An empty reason leaves the message on its own, with no trailing newline.
    return reason.isEmpty() ? message : message + u'\n' + reason;
}

// Sets the wait cursor for one scope and restores it on every way out.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

CSettingsDlg::CSettingsDlg(Shop &shop, AutoBackup::Copier &backup, QWidget *parent)
    : QDialog(parent), m_shop(shop), m_backup(backup), m_settings(shop.settings()) {
    setObjectName(QStringLiteral("settingsDlg"));
    setWindowTitle(QStringLiteral("系统设置"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    // 修改登录密码
    auto *pwGroup = new QGroupBox(QStringLiteral("修改登录密码"), this);
    m_oldPassword = new QLineEdit(pwGroup);
    m_oldPassword->setObjectName(QStringLiteral("oldPasswordEdit"));
    m_oldPassword->setEchoMode(QLineEdit::Password);
    m_newPassword = new QLineEdit(pwGroup);
    m_newPassword->setObjectName(QStringLiteral("newPasswordEdit"));
    m_newPassword->setEchoMode(QLineEdit::Password);
    m_changePassword = makeButton(QStringLiteral("修改"), "changePasswordButton", pwGroup);
    {
        auto *g = new QGridLayout(pwGroup);
        g->addWidget(iconLabel(Icons::kLoginIcon, pwGroup), 0, 0, 2, 1, Qt::AlignTop);
        g->addWidget(new QLabel(QStringLiteral("原密码:"), pwGroup), 0, 1);
        g->addWidget(m_oldPassword, 0, 2);
        g->addWidget(new QLabel(QStringLiteral("新密码:"), pwGroup), 1, 1);
        g->addWidget(m_newPassword, 1, 2);
        g->addWidget(m_changePassword, 1, 3);
        g->setColumnStretch(2, 1);
    }

    // 设置积分率
    auto *rateGroup = new QGroupBox(QStringLiteral("设置积分率"), this);
    m_rate = new QLineEdit(rateGroup);
    m_rate->setObjectName(QStringLiteral("pointsRateEdit"));
    // Whole numbers only: "0.5" is refused with a hint, never taken as 05.
    DigitsOnly::install(m_rate);
    m_setRate = makeButton(QStringLiteral("设置"), "setRateButton", rateGroup);
    {
        auto *g = new QGridLayout(rateGroup);
        g->addWidget(iconLabel(Icons::kPointsIcon, rateGroup), 0, 0, 2, 1, Qt::AlignTop);
        g->addWidget(new QLabel(QStringLiteral("积分率:"), rateGroup), 0, 1);
        g->addWidget(m_rate, 0, 2);
        g->addWidget(m_setRate, 0, 3);
        auto *hint = new QLabel(
            QStringLiteral("提示:1为消费一元积一分，设置为10为消费十元积一分，0为不计分。"),
            rateGroup);
        hint->setWordWrap(true);
        g->addWidget(hint, 1, 1, 1, 4);
        // Levels with rates of their own, and points that lapse, in a window of their own.
        auto *levels =
            makeButton(QStringLiteral("会员等级与积分有效期..."), "levelsButton", rateGroup);
        // A fresh, modal levels dialog each time; it reads its data itself when it is constructed.
        connect(levels, &QPushButton::clicked, this, [this] {
            CLevelsDlg dlg(m_shop, this);
            dlg.exec();
        });
        g->addWidget(levels, 0, 4);
        g->setColumnStretch(2, 1);
    }

    // 数据库备份与恢复
    auto *bkGroup = new QGroupBox(QStringLiteral("数据库备份与恢复"), this);
    m_backupRadio = new QRadioButton(QStringLiteral("备份数据库"), bkGroup);
    m_backupRadio->setObjectName(QStringLiteral("backupRadio"));
    m_restoreRadio = new QRadioButton(QStringLiteral("恢复数据库"), bkGroup);
    m_restoreRadio->setObjectName(QStringLiteral("restoreRadio"));
    // The two radios pick the mode; OnBackupRadio relabels the field and the action button to
    // match.
    auto *manualGroup = new QButtonGroup(this);
    manualGroup->addButton(m_backupRadio);
    manualGroup->addButton(m_restoreRadio);
    m_pathLabel = new QLabel(QStringLiteral("备份位置:"), bkGroup);
    m_pathLabel->setObjectName(QStringLiteral("backupPathLabel"));
    m_path = new QLineEdit(bkGroup);
    m_path->setObjectName(QStringLiteral("backupPathEdit"));
    m_browse = makeButton(QStringLiteral("浏览"), "browseBackupButton", bkGroup);
    m_backupRestore = makeButton(QStringLiteral("备份"), "backupRestoreButton", bkGroup);

    m_autoCheck = new QCheckBox(QStringLiteral("自动备份"), bkGroup);
    m_autoCheck->setObjectName(QStringLiteral("autoBackupCheck"));
    m_autoPathLabel = new QLabel(QStringLiteral("备份位置:"), bkGroup);
    m_autoPathLabel->setObjectName(QStringLiteral("autoBackupPathLabel"));
    m_autoPath = new QLineEdit(bkGroup);
    m_autoPath->setObjectName(QStringLiteral("autoBackupPathEdit"));
    m_autoBrowse = makeButton(QStringLiteral("浏览"), "browseAutoBackupButton", bkGroup);
    m_onChange = new QRadioButton(QStringLiteral("每次客户数据有变更时"), bkGroup);
    m_onChange->setObjectName(QStringLiteral("onChangeRadio"));
    m_onExit = new QRadioButton(QStringLiteral("每次系统退出时"), bkGroup);
    m_onExit->setObjectName(QStringLiteral("onExitRadio"));
    // A group separate from manualGroup, so each pair of radios is exclusive only within itself.
    auto *autoGroup = new QButtonGroup(this);
    autoGroup->addButton(m_onChange);
    autoGroup->addButton(m_onExit);
    m_apply = makeButton(QStringLiteral("应用"), "applyAutoBackupButton", bkGroup);
    m_apply->setToolTip(QStringLiteral("勾选“自动备份”时保存备份位置和备份时机；"
                                       "不勾选时关闭自动备份。"));
    m_keepDays = new QSpinBox(bkGroup);
    m_keepDays->setObjectName(QStringLiteral("keepDaysSpin"));
    // 0 keeps only the newest copy and no dated generations, as the tooltip says; the upper bound
    // is about ten years.
    m_keepDays->setRange(0, 3650);
    m_keepDays->setSuffix(QStringLiteral(" 天"));
    m_keepDays->setToolTip(
        QStringLiteral("备份文件每天留一份带日期的旧版本，超过这个天数的旧版本自动删除；"
                       "0 表示只保留最新的一份。"));
    m_setKeepDays = makeButton(QStringLiteral("设置"), "setKeepDaysButton", bkGroup);
    m_lastAuto = new QLabel(bkGroup);
    m_lastAuto->setObjectName(QStringLiteral("lastAutoBackupLabel"));
    m_lastAuto->setWordWrap(true);
    {
        auto *g = new QGridLayout(bkGroup);
        g->addWidget(iconLabel(Icons::kBackupIcon, bkGroup), 0, 0, 2, 1, Qt::AlignTop);
        auto *radios = new QHBoxLayout;
        radios->addWidget(m_backupRadio);
        radios->addWidget(m_restoreRadio);
        radios->addStretch();
        g->addLayout(radios, 0, 1, 1, 4);
        g->addWidget(m_pathLabel, 1, 1);
        g->addWidget(m_path, 1, 2);
        g->addWidget(m_browse, 1, 3);
        g->addWidget(m_backupRestore, 1, 4);
        auto *line = new QFrame(bkGroup);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        g->addWidget(line, 2, 0, 1, 5);
        g->addWidget(m_autoCheck, 3, 1, 1, 4);
        g->addWidget(m_autoPathLabel, 4, 1);
        g->addWidget(m_autoPath, 4, 2);
        g->addWidget(m_autoBrowse, 4, 3);
        auto *when = new QHBoxLayout;
        when->addWidget(m_onChange);
        when->addWidget(m_onExit);
        when->addStretch();
        g->addLayout(when, 5, 1, 1, 3);
        g->addWidget(m_apply, 5, 4);
        auto *keep = new QHBoxLayout;
        keep->addWidget(new QLabel(QStringLiteral("旧备份保留:"), bkGroup));
        keep->addWidget(m_keepDays);
        keep->addStretch();
        g->addLayout(keep, 6, 1, 1, 3);
        g->addWidget(m_setKeepDays, 6, 4);
        g->addWidget(m_lastAuto, 7, 1, 1, 4);
        g->setColumnStretch(2, 1);
    }

    // Two columns, so that the window fits a small screen: the login, the points and the
    // backups on the left; the database location and the operators on the right.
    auto *left = new QVBoxLayout;
    left->addWidget(pwGroup);
    left->addWidget(rateGroup);
    left->addWidget(bkGroup);
    left->addStretch();
    auto *right = new QVBoxLayout;
    // Both pages are parented to the dialog, which owns and deletes them.
    right->addWidget(new CServerPage(m_shop, this));
    right->addWidget(new COperatorsPage(m_shop, this));
    right->addStretch();
    auto *columns = new QHBoxLayout(this);
    columns->addLayout(left);
    columns->addLayout(right);
    resize(sizeHint());

    connect(m_changePassword, &QPushButton::clicked, this, &CSettingsDlg::OnChangePassword);
    connect(m_setRate, &QPushButton::clicked, this, &CSettingsDlg::OnSetPointsRate);
    connect(m_backupRadio, &QRadioButton::clicked, this, &CSettingsDlg::OnBackupRadio);
    connect(m_restoreRadio, &QRadioButton::clicked, this, &CSettingsDlg::OnBackupRadio);
    connect(m_browse, &QPushButton::clicked, this, &CSettingsDlg::OnBrowseBackup);
    connect(m_backupRestore, &QPushButton::clicked, this, &CSettingsDlg::OnBackupRestore);
    connect(m_autoCheck, &QCheckBox::clicked, this, &CSettingsDlg::OnAutoBackupCheck);
    connect(m_autoBrowse, &QPushButton::clicked, this, &CSettingsDlg::OnBrowseAutoBackup);
    connect(m_apply, &QPushButton::clicked, this, &CSettingsDlg::OnApplyAutoBackup);
    connect(m_setKeepDays, &QPushButton::clicked, this, &CSettingsDlg::OnSetKeepDays);

    // Runs after the connects. OnInitDialog calls OnBackupRadio and OnAutoBackupCheck directly,
    // because setChecked does not emit clicked.
    OnInitDialog();
    KeyFilter::install(this);
}

void CSettingsDlg::OnInitDialog() {
    // No restore has happened yet in this dialog.
    m_bRestored = false;
    m_rate->setText(QString::number(m_settings.pointsRate()));
    m_keepDays->setValue(m_settings.backupKeepDays());
    m_backupRadio->setChecked(true);
    OnBackupRadio();

    const BackupSetting &backup = m_shop.backup();
    // With the policy Off, the check box stays cleared and neither timing radio is set.
    if (backup.policy != BackupPolicy::Off) {
        m_autoCheck->setChecked(true);
        (backup.policy == BackupPolicy::AfterEachChange ? m_onChange : m_onExit)->setChecked(true);
    }
    // Turned off here before: the target is kept, ready to be turned on again.
    m_autoPath->setText(backup.target);
    // The target's controls show only while automatic backup is on.
    OnAutoBackupCheck();
    showLastAutoBackup();
}

// Three states: never run, last run succeeded, or last run failed, which is shown in red together
// with its stored error.
void CSettingsDlg::showLastAutoBackup() {
    const QString time = m_settings.lastAutoBackupTime();
    if (time.isEmpty()) {
        m_lastAuto->setText(QStringLiteral("上次自动备份: 尚未进行"));
        m_lastAuto->setStyleSheet(QString());
    } else if (m_settings.lastAutoBackupOk()) {
        m_lastAuto->setText(QStringLiteral("上次自动备份: %1 成功").arg(time));
        m_lastAuto->setStyleSheet(QString());
    } else {
        m_lastAuto->setText(QStringLiteral("上次自动备份: %1 失败 (%2)")
                                .arg(time, m_settings.lastAutoBackupError()));
        m_lastAuto->setStyleSheet(QStringLiteral("color: #c00000;"));
    }
}

// Only the old password is checked here; an empty new password is left for changeOwnPassword to
// accept or refuse.
void CSettingsDlg::OnChangePassword() {
    const QString oldPw = m_oldPassword->text();
    const QString newPw = m_newPassword->text();
    if (oldPw.isEmpty()) {
        Prompt::info(this, QStringLiteral("原密码不能为空！"));
        return;
    }
    // The logged-in operator's own password.
    const DbResult r = Operators::changeOwnPassword(m_shop, oldPw, newPw);
    if (!r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    m_oldPassword->clear();
    m_newPassword->clear();
    Prompt::info(this, QStringLiteral("密码修改成功！下次登录请使用新密码。"));
}

void CSettingsDlg::OnSetPointsRate() {
    const QString text = m_rate->text();
    if (text.trimmed().isEmpty()) {
        Prompt::info(this, QStringLiteral("积分率不能为空！"));
        return;
    }
    // Text that does not fit in qint32 fails to parse. Example: "2147483648" gets the same message
    // as a negative number.
    const std::optional<qint32> rate = Store::parseInt32(text);
    if (!rate || *rate < 0) {
        Prompt::info(this, QStringLiteral("积分率必须是0或正整数(最大2147483647)！"));
        return;
    }
    if (const DbResult r = ShopAdmin::setPointsRate(m_shop, *rate); !r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    // The field is rewritten from the parsed value, so it shows exactly what was stored.
    m_rate->setText(QString::number(*rate));
    Prompt::info(this, QStringLiteral("积分率设置成功！"));
}

void CSettingsDlg::OnSetKeepDays() {
    // Saved through m_settings and not through ShopAdmin; a failed save is reported and the spin
    // box keeps its value.
    if (!m_settings.setBackupKeepDays(m_keepDays->value())) {
        Prompt::info(this, QStringLiteral("设置失败！无法保存设置。"));
        return;
    }
    Prompt::info(this, QStringLiteral("设置成功！"));
}

void CSettingsDlg::OnBackupRadio() {
    if (m_backupRadio->isChecked()) {
        m_pathLabel->setText(QStringLiteral("备份位置:"));
        m_backupRestore->setText(QStringLiteral("备份"));
    } else {
        m_pathLabel->setText(QStringLiteral("恢复位置:"));
        m_backupRestore->setText(QStringLiteral("恢复"));
    }
}

void CSettingsDlg::OnBrowseBackup() {
    // A restore with nothing chosen yet starts where the automatic copies and their dated
    // generations lie.
    const QString dir =
        startDir(m_path->text().isEmpty() && m_restoreRadio->isChecked() ? m_shop.backup().target
                                                                         : m_path->text());
    QString chosen;
    if (m_backupRadio->isChecked()) {
        // A new backup is offered a name stamped with the current time, placed in the start
        // folder.
        const QString name = Backup::suggestedBackupName(QDateTime::currentDateTime());
        chosen = Prompt::saveFileName(this, QStringLiteral("备份当前数据库"),
                                      QDir(dir).absoluteFilePath(name), {kDbkFilter});
    } else {
        chosen = Prompt::openFileName(this, QStringLiteral("恢复当前数据库"), dir, {kDbkFilter});
    }
    // A cancelled dialog returns an empty string, which leaves the field as it was.
    chosen = withDefaultSuffix(chosen);
    if (!chosen.isEmpty())
        m_path->setText(chosen);
}

void CSettingsDlg::OnBackupRestore() {
    const QString path = m_path->text();
    if (!checkDbkPath(this, path))
        return;
    QString error;
    // The mode is read from the button's label, which OnBackupRadio sets from the chosen radio.
    if (m_backupRestore->text() == QStringLiteral("备份")) {
        bool ok;
        {
            WaitCursor wait;
            // The wait cursor is restored at the end of this block, before the message box opens.
            ok = ShopAdmin::backup(m_shop, path, &error);
        }
        // The outcome on the first line, the reason of a failure on the second.
        Prompt::info(this, ok ? QStringLiteral("备份成功!")
                              : withReason(QStringLiteral("备份失败!"), error));
        return;
    }
    std::unique_ptr<Backup::RestorePlan> plan;
    {
        WaitCursor wait;
        plan = ShopAdmin::prepareRestore(m_shop, path, &error);
    }
    if (!plan) {
        Prompt::info(this, withReason(QStringLiteral("恢复失败!"), error));
        return;
    }
    // The owner sees which copy she picked, and where today's data will go, before
    // anything is replaced.
    const QString safetyAt = ShopBackup::nextSafetyCopy(m_shop);
    QString question =
        QStringLiteral("确定要用这个备份恢复数据库吗?\n\n备份文件: %1\n制作时间: %2\n"
                       "其中有 %3 个客户、%4 条消费记录、%5 条积分记录。\n\n"
                       "现有的全部数据将被它替换；现有数据会先保存到:\n%6")
            .arg(QFileInfo(plan->source).fileName(),
                 plan->madeAt.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")))
            .arg(plan->customers)
            .arg(plan->consumeEntries)
            .arg(plan->pointsEntries)
            .arg(QDir::toNativeSeparators(safetyAt));
    if (!plan->notice.isEmpty())
        question += QStringLiteral("\n\n注意: ") + plan->notice;
    // Declining drops the plan when the function returns, and nothing has been replaced.
    if (!Prompt::question(this, question, QStringLiteral("恢复数据库")))
        return;
    bool ok;
    QString safety, notice;
    {
        WaitCursor wait;
        // An automatic copy still under way reads the file being replaced: let it end.
        m_backup.waitForPending();
        // install reports its own notice separately from the one the plan gathered while
        // preparing; both are shown.
        ok = ShopAdmin::installRestore(m_shop, *plan, &safety, &error, &notice);
    }
    if (!ok) {
        Prompt::info(this, withReason(QStringLiteral("恢复失败!"), error));
        return;
    }
    // Set only after a successful install.
    m_bRestored = true;
    QString done = QStringLiteral("恢复成功!");
    if (!safety.isEmpty())
        done += QStringLiteral("\n恢复前的数据库已保存为: ") + QDir::toNativeSeparators(safety);
    if (!plan->notice.isEmpty())
        done += u'\n' + plan->notice;
    if (!notice.isEmpty())
        done += u'\n' + notice;
    Prompt::info(this, done);
}

// Only the target and timing controls are hidden; the check box, keep days and the last-backup
// line stay visible.
void CSettingsDlg::OnAutoBackupCheck() {
    // 应用 stays visible: with the box cleared it turns automatic backup off.
    const bool on = m_autoCheck->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{m_onChange, m_onExit, m_autoPathLabel,
                                                       m_autoPath, m_autoBrowse})
        w->setVisible(on);
}

void CSettingsDlg::OnBrowseAutoBackup() {
    const QString dir = startDir(m_autoPath->text());
    QString chosen = Prompt::saveFileName(
        this, QStringLiteral("数据库自动备份"),
        QDir(dir).absoluteFilePath(AutoBackup::defaultFileName(m_shop.paths().dataDir)),
        {kDbkFilter});
    chosen = withDefaultSuffix(chosen);
    if (!chosen.isEmpty())
        m_autoPath->setText(chosen);
}

void CSettingsDlg::OnApplyAutoBackup() {
    const QString path = m_autoPath->text();
    // The path is kept even when turning backup off, so that OnInitDialog can show it next time.
    BackupSetting setting{BackupPolicy::Off, path};
    if (m_autoCheck->isChecked()) {
        // The path is checked only when turning backup on; clearing the box with an empty path
        // still applies.
        if (!checkDbkPath(this, path))
            return;
        // A checked box with neither timing radio chosen saves AtExit.
        setting.policy =
            m_onChange->isChecked() ? BackupPolicy::AfterEachChange : BackupPolicy::AtExit;
    }
    if (const DbResult r = ShopAdmin::setAutoBackup(m_shop, setting); !r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    Prompt::info(this, QStringLiteral("应用成功!"));
}
