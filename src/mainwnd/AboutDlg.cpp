#include "mainwnd/AboutDlg.h"

#include "res/Icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// A fixed-size about box that shows the program's icon and name, with one 确定 button that accepts
// it.
CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutDlg"));
    setWindowTitle(QStringLiteral("关于青禾客户积分管理系统 v2.0"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));
    auto *icon = new QLabel(this);
    icon->setPixmap(Icons::icon(Icons::kAppIcon).pixmap(48, 48));
    auto *label = new QLabel(QStringLiteral("青禾客户积分管理系统 v2.0"), this);
    QFont f = label->font();
    // The name is shown bold and three points larger than the label's default font.
    f.setPointSize(f.pointSize() + 3);
    f.setBold(true);
    label->setFont(f);
    auto *ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    // As the default button, it lets Enter close the box through accept.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto *top = new QHBoxLayout;
    top->addWidget(icon);
    top->addSpacing(12);
    top->addWidget(label);
    top->addStretch();
    auto *bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(ok);
    auto *layout = new QVBoxLayout(this);
    // Stretches above and below the icon row keep it vertically centred, with the button at the
    // bottom right.
    layout->addStretch();
    layout->addLayout(top);
    layout->addStretch();
    layout->addLayout(bottom);
    setFixedSize(400, 260);
}
