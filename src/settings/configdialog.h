#pragma once

#include <QDialog>
#include <QString>

#include "settings/serverconfig.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

// The modal "Server Settings" dialog: edits one settings file, validates on Save and closes only
// once the file was written.
class ConfigDialog : public QDialog {
    Q_OBJECT

public:
    explicit ConfigDialog(const QString &configPath, QWidget *parent = nullptr);
    ~ConfigDialog() override;

    ServerConfig config() const;

private slots:
    void onAccepted();

private:
    void buildUi();
    void setConfig(const ServerConfig &config);
    bool validate(QString *errorMessage) const;
    QWidget *refusedField(const QString &message) const;
    void showRefusal(const QString &message);

    QString configPath;
    QLineEdit *nameEdit = nullptr;
    QPlainTextEdit *descriptionEdit = nullptr;
    QLineEdit *hostEdit = nullptr;
    QSpinBox *portSpin = nullptr;
    QSpinBox *adminPortSpin = nullptr;
    QSpinBox *maxPlayersSpin = nullptr;
    QComboBox *logLevelCombo = nullptr;
    QLabel *pathLabel = nullptr;
};
