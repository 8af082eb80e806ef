#include "settings/configdialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QValidator>

#include <utility>

#include "settings/safesave.h"
#include "widgets/plainmessagebox.h"
#include "widgets/spokendescriptions.h"
#include "widgets/wholetextedit.h"

namespace {

// The reader's "Could not open %1" names the file; why it could not be opened (not a plain file,
// larger than the settings may be, no permission) is said beside it, where the operator reads it.
QString withOpenReason(const QString &path, const QString &loadError)
{
    if (loadError != QStringLiteral("Could not open %1").arg(path))
        return loadError;
    QByteArray ignored;
    QString reason;
    if (readFileContents(path, kMaxSettingsFileBytes, &ignored, &reason) || reason.isEmpty())
        return loadError;
    return QStringLiteral("%1: %2").arg(loadError, reason);
}

bool startsPair(const QString &text, qsizetype i)
{
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
}

// Drops every half of a surrogate pair that has lost its other half, and moves *position (an
// index into `text`) along with what was dropped before it. A half on its own is no character: it
// cannot be encoded as UTF-8, and the relay server could not send a name holding one.
QString withoutUnpairedSurrogates(const QString &text, int *position = nullptr)
{
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (startsPair(text, i)) {
            kept.append(text.at(i));
            kept.append(text.at(++i));
        } else if (!text.at(i).isSurrogate()) {
            kept.append(text.at(i));
        } else if (position && i < *position) {
            --*position;
        }
    }
    return kept;
}

// The first `limit` UTF-16 units of `text`, one fewer where the limit would split a pair.
QString cutToUnits(const QString &text, int limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(startsPair(text, limit - 1) ? limit - 1 : limit);
}

// The name edit's length limit counts UTF-16 units and cuts typed or pasted text at the limit,
// which can split a pair; the half left behind is taken out again here, as if the character had
// not fitted at all.
class WholeCharactersValidator : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString &input, int &position) const override
    {
        input = withoutUnpairedSurrogates(input, &position);
        return Acceptable;
    }
};

QSpinBox *makeSpinBox(int minimum, int maximum, int value)
{
    auto *spin = new QSpinBox;
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    return spin;
}

// Its colour and size come from the program's theme, by the label's object name.
QLabel *makeSmallLabel(const QString &text, const QString &objectName)
{
    auto *label = new QLabel(text);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    return label;
}

} // namespace

ConfigDialog::ConfigDialog(const QString &path, QWidget *parent) : QDialog(parent), configPath(path)
{
    setWindowTitle(QStringLiteral("Server Settings"));
    setModal(true);
    setMinimumWidth(480);
    buildUi();

    ServerConfig loaded;
    QString loadError;
    if (QFileInfo::exists(configPath) && !loadServerConfig(configPath, &loaded, &loadError)) {
        showPlainMessageBox(this, QMessageBox::Warning, QStringLiteral("Config"),
                            QStringLiteral("Could not load config; using defaults.\n%1")
                                .arg(withOpenReason(configPath, loadError)),
                            QMessageBox::Ok);
        loaded = ServerConfig();
    }
    setConfig(loaded);
}

ConfigDialog::~ConfigDialog() = default;

void ConfigDialog::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    const ServerConfig defaults;
    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

    nameEdit = new QLineEdit;
    // A screen reader reads its value whole and once, the placeholder only as a suggestion.
    makeWholeTextEdit(nameEdit);
    nameEdit->setMaxLength(kMaxServerNameLength);
    nameEdit->setValidator(new WholeCharactersValidator(nameEdit));
    nameEdit->setPlaceholderText(defaults.server_name);
    descriptionEdit = new QPlainTextEdit;
    descriptionEdit->setPlaceholderText(QStringLiteral("Short description shown in the server browser"));
    descriptionEdit->setMaximumHeight(80);
    // Tab moves on to the next field, as in every other field of the form; a description for the
    // server browser has no use for a typed tab, and a keyboard could otherwise not leave the field.
    descriptionEdit->setTabChangesFocus(true);
    hostEdit = new QLineEdit;
    makeWholeTextEdit(hostEdit);
    hostEdit->setPlaceholderText(defaults.host);
    portSpin = makeSpinBox(kMinPort, kMaxPort, defaults.port);
    adminPortSpin = makeSpinBox(kMinPort, kMaxPort, defaults.admin_port);
    maxPlayersSpin = makeSpinBox(kMinPlayers, kMaxPlayers, defaults.max_players);
    logLevelCombo = new QComboBox;
    logLevelCombo->addItem(QStringLiteral("Debug"), QStringLiteral("debug"));
    logLevelCombo->addItem(QStringLiteral("Info"), QStringLiteral("info"));
    logLevelCombo->addItem(QStringLiteral("Warning"), QStringLiteral("warning"));
    logLevelCombo->addItem(QStringLiteral("Error"), QStringLiteral("error"));
    // A combo box is otherwise named by its current item ("Info") instead of by its label.
    const QString logLevelLabel = QStringLiteral("Log level");
    logLevelCombo->setAccessibleName(logLevelLabel);
    describeCurrentItem(logLevelCombo);
    // The text fields say when they are empty, the two that must not stay empty and the description.
    describeEmptiness(nameEdit);
    describeEmptiness(descriptionEdit);
    describeEmptiness(hostEdit);

    // Object names let the form be found from outside, for instance by tests.
    nameEdit->setObjectName(QStringLiteral("nameEdit"));
    descriptionEdit->setObjectName(QStringLiteral("descriptionEdit"));
    hostEdit->setObjectName(QStringLiteral("hostEdit"));
    portSpin->setObjectName(QStringLiteral("portSpin"));
    adminPortSpin->setObjectName(QStringLiteral("adminPortSpin"));
    maxPlayersSpin->setObjectName(QStringLiteral("maxPlayersSpin"));
    logLevelCombo->setObjectName(QStringLiteral("logLevelCombo"));

    form->addRow(QStringLiteral("Server name"), nameEdit);
    form->addRow(QStringLiteral("Description"), descriptionEdit);
    form->addRow(QStringLiteral("Bind address"), hostEdit);
    form->addRow(QStringLiteral("Port"), portSpin);
    form->addRow(QStringLiteral("Admin port (localhost)"), adminPortSpin);
    form->addRow(QStringLiteral("Max players"), maxPlayersSpin);
    form->addRow(logLevelLabel, logLevelCombo);
    layout->addLayout(form);

    // The path comes from the file system: shown as plain text, never as markup.
    pathLabel =
        makeSmallLabel(QStringLiteral("Config file: %1").arg(configPath), QStringLiteral("pathLabel"));
    pathLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(pathLabel);
    layout->addWidget(makeSmallLabel(QStringLiteral("Changes apply the next time the server is started."),
                                     QStringLiteral("applyNoteLabel")));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("Save"));
    connect(buttons, &QDialogButtonBox::accepted, this, &ConfigDialog::onAccepted);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void ConfigDialog::setConfig(const ServerConfig &config)
{
    const ServerConfig defaults;
    nameEdit->setText(cutToUnits(config.server_name, kMaxServerNameLength));
    descriptionEdit->setPlainText(config.server_description);
    hostEdit->setText(config.host);
    // Values below the range show as the defaults; values above it are clamped by the spin boxes.
    portSpin->setValue(config.port >= kMinPort ? config.port : defaults.port);
    adminPortSpin->setValue(config.admin_port >= kMinPort ? config.admin_port : defaults.admin_port);
    maxPlayersSpin->setValue(config.max_players >= kMinPlayers ? config.max_players : defaults.max_players);

    int level = logLevelCombo->findData(config.log_verbosity.toLower());
    if (level < 0)
        level = logLevelCombo->findData(QStringLiteral("info"));
    logLevelCombo->setCurrentIndex(level);
}

ServerConfig ConfigDialog::config() const
{
    ServerConfig config;
    config.server_name = withoutUnpairedSurrogates(nameEdit->text()).trimmed();
    config.server_description = withoutUnpairedSurrogates(descriptionEdit->toPlainText()).trimmed();
    config.host = withoutUnpairedSurrogates(hostEdit->text()).trimmed();
    config.port = portSpin->value();
    config.admin_port = adminPortSpin->value();
    config.max_players = maxPlayersSpin->value();
    config.log_verbosity = logLevelCombo->currentData().toString();
    return config;
}

bool ConfigDialog::validate(QString *errorMessage) const
{
    return validateServerConfig(config(), errorMessage);
}

// Each refusal names its field first, in the words of the field's label ("Admin port must differ
// from the game port." is about the admin port). The longer label is tried first.
QWidget *ConfigDialog::refusedField(const QString &message) const
{
    const std::pair<QLatin1String, QWidget *> fields[] = {
        {QLatin1String("Server name"), nameEdit},  {QLatin1String("Description"), descriptionEdit},
        {QLatin1String("Bind address"), hostEdit}, {QLatin1String("Admin port"), adminPortSpin},
        {QLatin1String("Port"), portSpin},         {QLatin1String("Max players"), maxPlayersSpin}};
    for (const auto &[label, field] : fields) {
        if (message.startsWith(label))
            return field;
    }
    return nullptr;
}

// After the warning the keyboard goes to the refused field, where the correction is made, and the
// field describes itself by the refusal until it is changed.
void ConfigDialog::showRefusal(const QString &message)
{
    QWidget *field = refusedField(message);
    if (!field)
        return;
    announceThrough(field, message);
    field->setFocus(Qt::OtherFocusReason);
    if (auto *edit = qobject_cast<QLineEdit *>(field))
        edit->selectAll();
    else if (auto *spin = qobject_cast<QSpinBox *>(field))
        spin->selectAll();
}

void ConfigDialog::onAccepted()
{
    QString message;
    if (!validate(&message)) {
        showPlainMessageBox(this, QMessageBox::Warning, QStringLiteral("Invalid settings"), message,
                            QMessageBox::Ok);
        showRefusal(message);
        return;
    }
    if (!saveServerConfig(configPath, config(), &message)) {
        showPlainMessageBox(this, QMessageBox::Critical, QStringLiteral("Save failed"), message,
                            QMessageBox::Ok);
        return;
    }
    accept();
}
