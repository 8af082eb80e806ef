/*
 * Drives the settings dialog as an operator would. A test writes a settings file or leaves it out,
 * builds ConfigDialog on its path, changes fields found by object name, presses a button and
 * checks the file, the dialog result or the fields. Message boxes are modal and would hold up the
 * test, so an answer is prepared with answerNextMessageBox before the step that opens one. The
 * validation test needs no dialog and takes its cases from a JSON table.
 */
#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtTest>

#include "settings/configdialog.h"
#include "support/fixtures.h"
#include "support/modalanswer.h"

using Fixtures::writeFile;

namespace {

// findChild returns null when no child has this type and object name, and the tests use the result
// without a check. Renaming a field in the dialog therefore means changing the name here too.
template <typename T> T *field(QDialog &dialog, const char *name)
{
    return dialog.findChild<T *>(QString::fromLatin1(name));
}

// Clicks the real button, so the dialog's own signal path is tested. Callers show the dialog
// first.
void pressSave(QDialog &dialog)
{
    auto *buttons = dialog.findChild<QDialogButtonBox *>();
    QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
}

// A high surrogate not followed by a low one, or a low one not preceded by a high one.
bool hasUnpairedSurrogate(const QString &text)
{
    // A proper pair is skipped as a whole, so its low half is not looked at alone. For A, D83D,
    // DE00 the index goes 0, 1 and then past 2, and the result is false. For A, D83D the first
    // branch fails for lack of a next unit and the second returns true.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            return true;
    }
    return false;
}

// A settings file the relay server can read: UTF-8 throughout and no escaped half of a pair.
void verifyNoUnpairedSurrogateIn(const QByteArray &file)
{
    // Halves can show up in two ways: as broken UTF-8, which the decoder reports, or as JSON
    // escapes, which are plain ASCII to it. hasError is asked after the conversion to QString, as
    // the decoding happens there.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(file);
    QVERIFY(!decoder.hasError());
    // Lowered first, because JSON allows capitals in the escape digits. The prefixes match the
    // halves these tests put in: d83d and d800 begin with d8, dc00 with dc.
    QVERIFY2(!file.toLower().contains("\\ud8") && !file.toLower().contains("\\udc"), file.constData());
    QVERIFY(!hasUnpairedSurrogate(text));
}

// Stored as D83D DE00, so it takes two of the 64 units the name field allows.
const QString kEmoji = QStringLiteral("\U0001F600"); // two UTF-16 units

} // namespace

// Lets ServerConfig be a test data column, which is kept in a QVariant. The macro has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(ServerConfig)

class TestConfigDialog : public QObject {
    Q_OBJECT

private slots:
    // The same table drives the relay's own settings check, so the two sides agree on every case.
    void validation_data()
    {
        QTest::addColumn<ServerConfig>("config");
        QTest::addColumn<QString>("message");
        const QJsonObject table =
            QJsonDocument::fromJson(
                Fixtures::readFile(QStringLiteral(KESTRAVA_FIXTURES_DIR "/settings-validation.json")))
                .object();
        const QJsonArray cases = table.value(QLatin1String("cases")).toArray();
        // A missing or unreadable table gives an empty list, which would otherwise leave the test
        // without a case to run.
        QVERIFY(!cases.isEmpty());
        for (const QJsonValue &entry : cases) {
            const QJsonObject testCase = entry.toObject();
            // A case states what differs from the base settings; insert replaces a key that is
            // already there. Parsing has to succeed for the invalid cases too, since refusing them
            // is left to validateServerConfig.
            QJsonObject settings = table.value(QLatin1String("base")).toObject();
            const QJsonObject changes = testCase.value(QLatin1String("settings")).toObject();
            for (auto it = changes.begin(); it != changes.end(); ++it)
                settings.insert(it.key(), it.value());
            ServerConfig config;
            QVERIFY(parseServerConfig(QJsonDocument(settings).toJson(), &config));
            // A case with an empty message, or none, stands for a valid configuration.
            QTest::newRow(qPrintable(testCase.value(QLatin1String("name")).toString()))
                << config << testCase.value(QLatin1String("message")).toString();
        }
    }

    // The error text is preset to a marker, which shows that a valid configuration leaves it
    // alone. The last call passes a null pointer: the verdict must be the same with no place for
    // the text.
    void validation()
    {
        QFETCH(ServerConfig, config);
        QFETCH(QString, message);
        QString error = QStringLiteral("untouched");
        QCOMPARE(validateServerConfig(config, &error), message.isEmpty());
        QCOMPARE(error, message.isEmpty() ? QStringLiteral("untouched") : message);
        QCOMPARE(validateServerConfig(config, nullptr), message.isEmpty());
    }

    // Spaces, tabs and line breaks go from both ends, while the line break between first and
    // second stays.
    void formIsTrimmed()
    {
        QTemporaryDir dir;
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        field<QLineEdit>(dialog, "nameEdit")->setText(QStringLiteral("  Alpha \t"));
        field<QPlainTextEdit>(dialog, "descriptionEdit")
            ->setPlainText(QStringLiteral("\n  first\nsecond  \n"));
        field<QLineEdit>(dialog, "hostEdit")->setText(QStringLiteral(" 10.0.0.5 "));
        const ServerConfig config = dialog.config();
        QCOMPARE(config.server_name, QStringLiteral("Alpha"));
        QCOMPARE(config.server_description, QStringLiteral("first\nsecond"));
        QCOMPARE(config.host, QStringLiteral("10.0.0.5"));
    }

    void formIsBuiltAsDesigned()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("<b>odd</b> k.json"));
        // Prepared before the dialog is built, because the file is loaded in the constructor and a
        // message would come from there.
        const ModalRecordPtr box = answerNextMessageBox(QMessageBox::Ok);
        ConfigDialog dialog(path);
        QVERIFY(!box->seen); // a missing file is no reason for a message
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Server Settings"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.minimumWidth(), 480);
        QCOMPARE(field<QLineEdit>(dialog, "nameEdit")->maxLength(), 64);
        QCOMPARE(field<QLineEdit>(dialog, "nameEdit")->placeholderText(),
                 QStringLiteral("Kestrava Online Server"));
        QCOMPARE(field<QLineEdit>(dialog, "hostEdit")->placeholderText(), QStringLiteral("0.0.0.0"));
        QCOMPARE(field<QPlainTextEdit>(dialog, "descriptionEdit")->maximumHeight(), 80);
        QCOMPARE(field<QSpinBox>(dialog, "portSpin")->maximum(), 65535);
        QCOMPARE(field<QSpinBox>(dialog, "maxPlayersSpin")->maximum(), 128);
        auto *levels = field<QComboBox>(dialog, "logLevelCombo");
        QStringList items;
        // Joins the shown text with the stored value, so an entry with the right label but the
        // wrong value fails.
        for (int i = 0; i < levels->count(); ++i)
            items << levels->itemText(i) + u'=' + levels->itemData(i).toString();
        QCOMPARE(items, (QStringList{"Debug=debug", "Info=info", "Warning=warning", "Error=error"}));
        auto *pathLabel = field<QLabel>(dialog, "pathLabel");
        QCOMPARE(pathLabel->text(), QStringLiteral("Config file: ") + path);
        // The path contains tags, which a label that detects rich text would treat as markup
        // instead of showing them.
        QCOMPARE(pathLabel->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->text(),
                 QStringLiteral("Save"));
    }

    // A plain text edit takes Tab as a character unless told otherwise, which would trap the
    // keyboard in it. The test goes through the field in both directions, and the empty text at
    // the end shows that no tab was typed.
    void tabMovesThroughTheDescription()
    {
        QTemporaryDir dir;
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        dialog.show();
        // Keyboard focus needs an active window; without this wait the description might not get
        // it.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto *description = field<QPlainTextEdit>(dialog, "descriptionEdit");
        description->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(description->hasFocus());

        QTest::keyClick(description, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), field<QLineEdit>(dialog, "hostEdit"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), description);
        QTest::keyClick(description, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), field<QLineEdit>(dialog, "nameEdit"));
        QCOMPARE(description->toPlainText(), QString());
    }

    // What a row does not set shows its default: port 7777, admin port 7779, 16 players, level
    // info. Numbers below the range also fall back to the default, while numbers above it stop at
    // the maximum: port 0 gives 7777, port 70000 gives 65535.
    void fillsFromTheFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("adminPort");
        QTest::addColumn<int>("maxPlayers");
        QTest::addColumn<QString>("level");
        const QString seventy(70, u'n');
        QTest::newRow("long name is cut") << QByteArray("{\"server_name\": \"" + seventy.toLatin1() + "\"}")
                                          << QString(64, u'n') << 7777 << 7779 << 16 << "info";
        // 63 letters and the emoji make 65 units before the x. A plain cut at 64 would keep D83D
        // and lose DE00, so the name ends at 63.
        QTest::newRow("long name is not cut inside a pair")
            << (QStringLiteral("{\"server_name\": \"") + QString(63, u'n') + kEmoji + QStringLiteral("x\"}"))
                   .toUtf8()
            << QString(63, u'n') << 7777 << 7779 << 16 << "info";
        // Here 62 and 2 make exactly 64, so the pair stays and the x is dropped.
        QTest::newRow("a pair that ends at the limit stays")
            << (QStringLiteral("{\"server_name\": \"") + QString(62, u'n') + kEmoji + QStringLiteral("x\"}"))
                   .toUtf8()
            << QString(62, u'n') + kEmoji << 7777 << 7779 << 16 << "info";
        QTest::newRow("ports and players below range")
            << QByteArray(R"({"port": 0, "admin_port": -3, "max_players": 0})") << "Kestrava Online Server"
            << 7777 << 7779 << 16 << "info";
        QTest::newRow("port and players above range")
            << QByteArray(R"({"port": 70000, "admin_port": 9000, "max_players": 500})")
            << "Kestrava Online Server" << 65535 << 9000 << 128 << "info";
        QTest::newRow("admin port above range") << QByteArray(R"({"admin_port": 70000})")
                                                << "Kestrava Online Server" << 7777 << 65535 << 16 << "info";
        // The level is matched without regard to case and comes back in lower case; a word outside
        // the four levels, as in the next row, falls back to info.
        QTest::newRow("level in capitals") << QByteArray(R"({"log_verbosity": "WARNING"})")
                                           << "Kestrava Online Server" << 7777 << 7779 << 16 << "warning";
        QTest::newRow("unknown level") << QByteArray(R"({"log_verbosity": "verbose"})")
                                       << "Kestrava Online Server" << 7777 << 7779 << 16 << "info";
    }

    void fillsFromTheFile()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.json"));
        writeFile(path, content);
        ConfigDialog dialog(path);
        const ServerConfig shown = dialog.config();
        QTEST(shown.server_name, "name");
        QTEST(shown.port, "port");
        QTEST(shown.admin_port, "adminPort");
        QTEST(shown.max_players, "maxPlayers");
        QTEST(shown.log_verbosity, "level");

        // Saving writes what the form shows.
        dialog.show();
        pressSave(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        ServerConfig saved;
        QVERIFY(loadServerConfig(path, &saved));
        QCOMPARE(saved.server_name, shown.server_name);
        QCOMPARE(saved.log_verbosity, shown.log_verbosity);
        QCOMPARE(saved.max_players, shown.max_players);
        verifyNoUnpairedSurrogateIn(Fixtures::readFile(path));
    }

    // Typing or pasting a character of two units where only one is left leaves it out whole.
    void nameFieldNeverCutsAPair_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<bool>("typed");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("added");
        QTest::newRow("typed into the last unit") << 63 << 63 << true << kEmoji << QString();
        QTest::newRow("typed into the last two units") << 62 << 62 << true << kEmoji << kEmoji;
        // The limit applies to the whole text, not to what stands left of the cursor: with 63
        // units in the field a pair has no room at position 0 either.
        QTest::newRow("typed into the last unit, at the start") << 63 << 0 << true << kEmoji << QString();
        // 61 and 4 units make 65, one too many. Dropping that one unit would split the emoji, so
        // both of its units go and ab stays, which gives 63.
        QTest::newRow("pasted, cut before a pair")
            << 61 << 61 << false << QStringLiteral("ab") + kEmoji << QStringLiteral("ab");
        QTest::newRow("pasted, fits")
            << 60 << 60 << false << QStringLiteral("ab") + kEmoji << QStringLiteral("ab") + kEmoji;
        QTest::newRow("pasted into the middle, cut before a pair")
            << 62 << 10 << false << QStringLiteral("a") + kEmoji << QStringLiteral("a");
    }

    void nameFieldNeverCutsAPair()
    {
        QFETCH(int, before);
        QFETCH(int, cursor);
        QFETCH(bool, typed);
        QFETCH(QString, input);
        QFETCH(QString, added);
        QTemporaryDir dir;
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *name = field<QLineEdit>(dialog, "nameEdit");
        name->setText(QString(before, u'n'));
        name->setFocus();
        name->setCursorPosition(cursor);
        if (typed) {
            // One key event carries both units as its text. Key_unknown is used because no Qt key
            // stands for the emoji.
            QTest::sendKeyEvent(QTest::Click, name, Qt::Key_unknown, input, Qt::NoModifier);
        } else {
            QApplication::clipboard()->setText(input);
            QTest::keySequence(name, QKeySequence::Paste);
        }
        QCOMPARE(name->text(), QString(before, u'n').insert(cursor, added));
        // The cursor moves by what was really added: 2 for an emoji that fits, 0 for one that was
        // left out.
        QCOMPARE(name->cursorPosition(), cursor + added.size());
        QVERIFY(!hasUnpairedSurrogate(name->text()));
    }

    // Halves of pairs can come from the file as escapes; none goes back out from any field.
    void noFieldWritesHalfAPair()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.json"));
        // A raw string, so the escapes reach the JSON parser as written: a high half at the end of
        // the name, a low half inside the description and a high half at the end of the host.
        writeFile(path, R"({"server_name": "A\ud83d", "server_description": "d\udc00e", "host": "h\ud800"})");
        ConfigDialog dialog(path);
        dialog.show();
        auto *description = field<QPlainTextEdit>(dialog, "descriptionEdit");
        // A lone high half is put in front of a whole emoji, so two high halves stand side by
        // side. Just the first may be dropped: the saved text is de and the emoji.
        description->setPlainText(description->toPlainText() + QChar(0xD83D) + kEmoji);
        pressSave(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const QByteArray file = Fixtures::readFile(path);
        verifyNoUnpairedSurrogateIn(file);
        ServerConfig saved;
        QVERIFY(loadServerConfig(path, &saved));
        QCOMPARE(saved.server_name, QStringLiteral("A"));
        QCOMPARE(saved.server_description, QStringLiteral("de") + kEmoji);
        QCOMPARE(saved.host, QStringLiteral("h"));
    }

    void unreadableFileWarnsThenShowsDefaults()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.json"));
        writeFile(path, "{\"port\": ");
        // The reason is fetched from Qt's parser for the same broken text, so the expected message
        // follows the wording of the Qt in use.
        QJsonParseError parseError;
        QJsonDocument::fromJson("{\"port\": ", &parseError);

        const ModalRecordPtr box = answerNextMessageBox(QMessageBox::Ok);
        ConfigDialog dialog(path);
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Config"));
        QCOMPARE(box->text, QStringLiteral("Could not load config; using defaults.\nInvalid JSON: %1")
                                .arg(parseError.errorString()));
        QCOMPARE(box->textFormat, Qt::PlainText);
        QCOMPARE(dialog.config().port, 7777);

        dialog.show();
        // The damaged file is no obstacle to saving: it is replaced by the defaults on show and
        // can be loaded afterwards.
        pressSave(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        ServerConfig saved;
        QVERIFY(loadServerConfig(path, &saved));
    }

    void saveWritesTheFileAndAccepts()
    {
        QTemporaryDir dir;
        // Neither new nor dir exists yet, so the save has to create both folders.
        const QString path = dir.filePath(QStringLiteral("new/dir/kestrava-server.json"));
        ConfigDialog dialog(path);
        dialog.show();
        pressSave(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        // An untouched form must write the default settings byte for byte, layout included.
        QCOMPARE(Fixtures::readFile(path), Fixtures::defaultSettingsFile());
    }

    void invalidInputKeepsTheDialogOpen()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.json"));
        ConfigDialog dialog(path);
        dialog.show();
        // Three spaces count as an empty name, because the form is trimmed before it is checked.
        field<QLineEdit>(dialog, "nameEdit")->setText(QStringLiteral("   "));
        const ModalRecordPtr box = answerNextMessageBox(QMessageBox::Ok);
        pressSave(dialog);
        QCOMPARE(box->title, QStringLiteral("Invalid settings"));
        QCOMPARE(box->text, QStringLiteral("Server name cannot be empty."));
        QCOMPARE(box->icon, QMessageBox::Warning);
        QVERIFY(dialog.isVisible());
        QVERIFY(!QFile::exists(path));

        field<QLineEdit>(dialog, "nameEdit")->setText(QStringLiteral("Ok"));
        // 7777 is the default game port, so the two ports now clash. The name is valid by this
        // time, which leaves the ports as the reason for the refusal.
        field<QSpinBox>(dialog, "adminPortSpin")->setValue(7777);
        const ModalRecordPtr second = answerNextMessageBox(QMessageBox::Ok);
        pressSave(dialog);
        QCOMPARE(second->text, QStringLiteral("Admin port must differ from the game port."));
        QVERIFY(dialog.isVisible());
    }

    void refusedSaveFocusesTheRefusedField_data()
    {
        // The object name serves twice: it chooses what to make invalid and finds the widget that
        // must get the focus.
        QTest::addColumn<QString>("fieldName"); // the object name of the field made invalid
        QTest::addColumn<QString>("message");
        QTest::newRow("empty name") << "nameEdit"
                                    << "Server name cannot be empty.";
        QTest::newRow("description too long") << "descriptionEdit"
                                              << "Description must be at most 256 characters.";
        QTest::newRow("empty bind address") << "hostEdit"
                                            << "Bind address cannot be empty.";
        QTest::newRow("admin port equal to the game port") << "adminPortSpin"
                                                           << "Admin port must differ from the game port.";
    }

    // After the warning the keyboard is on the field to correct, which describes itself by the
    // refusal to a screen reader until it is changed.
    void refusedSaveFocusesTheRefusedField()
    {
        QFETCH(QString, fieldName);
        QFETCH(QString, message);
        QTemporaryDir dir;
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto *name = field<QLineEdit>(dialog, "nameEdit");
        auto *host = field<QLineEdit>(dialog, "hostEdit");
        // The description may have 256 characters, so 257 is one too many. The last branch copies
        // the game port into the admin port, whatever its value is.
        if (fieldName == QLatin1String("nameEdit"))
            name->clear();
        else if (fieldName == QLatin1String("descriptionEdit"))
            field<QPlainTextEdit>(dialog, "descriptionEdit")->setPlainText(QString(257, u'd'));
        else if (fieldName == QLatin1String("hostEdit"))
            host->clear();
        else
            field<QSpinBox>(dialog, "adminPortSpin")->setValue(field<QSpinBox>(dialog, "portSpin")->value());
        auto *buttons = dialog.findChild<QDialogButtonBox *>();
        // Focus is put on Save on purpose, so that it has to travel back to the refused field.
        buttons->button(QDialogButtonBox::Save)->setFocus(Qt::TabFocusReason);

        const ModalRecordPtr box = answerNextMessageBox(QMessageBox::Ok);
        QTest::keyClick(buttons->button(QDialogButtonBox::Save), Qt::Key_Space);
        QCOMPARE(box->text, message);
        QWidget *refused = dialog.findChild<QWidget *>(fieldName);
        QCOMPARE(dialog.focusWidget(), refused);
        QCOMPARE(refused->accessibleDescription(), message);
        // Holds for the name and host rows; the description and the admin port are not line edits,
        // so those rows end here.
        if (auto *edit = qobject_cast<QLineEdit *>(refused)) {
            // Once changed, an empty field says so again, and a filled one says nothing more.
            edit->setText(QStringLiteral("x"));
            QCOMPARE(edit->accessibleDescription(), QString());
            edit->clear();
            QVERIFY(edit->accessibleDescription().startsWith(QStringLiteral("Empty. Suggested: ")));
        }
    }

    // The log level is described by the label of the chosen entry, not by its stored value. A line
    // edit that was not refused is described while it is empty, by a text built from its
    // placeholder.
    void valuesAndEmptinessAreDescribed()
    {
        QTemporaryDir dir;
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        auto *level = field<QComboBox>(dialog, "logLevelCombo");
        QCOMPARE(level->accessibleName(), QStringLiteral("Log level"));
        QCOMPARE(level->accessibleDescription(), QStringLiteral("Info"));
        // Searching by the stored value keeps the test independent of the order of the entries.
        level->setCurrentIndex(level->findData(QStringLiteral("warning")));
        QCOMPARE(level->accessibleDescription(), QStringLiteral("Warning"));

        auto *name = field<QLineEdit>(dialog, "nameEdit");
        QCOMPARE(name->accessibleDescription(), QString()); // holds the default name
        name->clear();
        QCOMPARE(name->accessibleDescription(), QStringLiteral("Empty. Suggested: Kestrava Online Server"));
        auto *host = field<QLineEdit>(dialog, "hostEdit");
        host->clear();
        QCOMPARE(host->accessibleDescription(), QStringLiteral("Empty. Suggested: 0.0.0.0"));
    }

    // A screen reader reads an empty text area by its name alone ("Description text."); its
    // description says it is empty, as the line edits' do, and goes when text is typed.
    void emptyDescriptionSaysSo_data()
    {
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("described");
        const QString shown = QStringLiteral("Short description shown in the server browser");
        QTest::newRow("empty") << shown << QString() << QStringLiteral("Empty. Suggested: %1").arg(shown);
        QTest::newRow("empty, nothing suggested") << QString() << QString() << QStringLiteral("Empty");
        QTest::newRow("a value") << shown << QStringLiteral("Evening games") << QString();
        // A line break is content, so the field is not called empty although nothing can be seen
        // in it.
        QTest::newRow("only a line break") << shown << QStringLiteral("\n") << QString();
    }

    void emptyDescriptionSaysSo()
    {
        QFETCH(QString, placeholder);
        QFETCH(QString, text);
        QFETCH(QString, described);
        QTemporaryDir dir;
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        auto *description = field<QPlainTextEdit>(dialog, "descriptionEdit");
        QCOMPARE(description->placeholderText(),
                 QStringLiteral("Short description shown in the server browser"));
        // The row's placeholder replaces the dialog's own, which shows that the suggestion is not
        // fixed when the dialog is built.
        description->setPlaceholderText(placeholder);
        description->clear();
        description->setPlainText(text);
        // Qt owns this interface, so the test does not delete it. Asking through it gives what a
        // screen reader gets, whichever way the text is supplied.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(description);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Description), described);
        description->setPlainText(QStringLiteral("typed"));
        QCOMPARE(accessible->text(QAccessible::Description), QString());
    }

    void unwritableTargetKeepsTheDialogAndInput()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.json"));
        QVERIFY(QDir().mkpath(path)); // a folder where the file should go
        // Two boxes are expected, one from loading in the constructor and one from saving, and an
        // answer is prepared ahead of both steps.
        const ModalRecordPtr loadWarning = answerNextMessageBox(QMessageBox::Ok);
        ConfigDialog dialog(path);
        // Why the file could not be opened is said beside its name.
        QCOMPARE(loadWarning->text,
                 QStringLiteral("Could not load config; using defaults.\nCould not open %1: not a plain file")
                     .arg(path));
        dialog.show();
        field<QLineEdit>(dialog, "nameEdit")->setText(QStringLiteral("Typed by the operator"));
        const ModalRecordPtr box = answerNextMessageBox(QMessageBox::Ok);
        pressSave(dialog);
        QCOMPARE(box->title, QStringLiteral("Save failed"));
        QCOMPARE(box->text, QStringLiteral("Could not write %1").arg(path));
        QCOMPARE(box->icon, QMessageBox::Critical);
        QVERIFY(dialog.isVisible());
        // The typed name survives the failed save, so the operator can try again without typing it
        // twice.
        QCOMPARE(dialog.config().server_name, QStringLiteral("Typed by the operator"));
    }

    void cancelLeavesTheFileUntouched()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("k.json"));
        // The odd spacing and the additional key make this text differ from the layout a save
        // writes, so even a save of unchanged values would be noticed.
        const QByteArray original = "{\"server_name\":\"Keep\",   \"extra\": [1,2]}";
        writeFile(path, original);
        ConfigDialog dialog(path);
        dialog.show();
        field<QLineEdit>(dialog, "nameEdit")->setText(QStringLiteral("Changed"));
        field<QSpinBox>(dialog, "portSpin")->setValue(9999);
        auto *buttons = dialog.findChild<QDialogButtonBox *>();
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(Fixtures::readFile(path), original);
    }
};

// The dialog is a widget and needs a QApplication, which this macro creates when the Widgets
// module is in use.
QTEST_MAIN(TestConfigDialog)
#include "tst_configdialog.moc"
