/*
 * Builds the light theme's palette and style sheet from one colour table, so that a colour used in
 * both is the same. The palette looks its colours up by name; the sheet is read from a resource,
 * stripped of comments, and has its @name tokens replaced from that table. A name the table lacks
 * is an assertion failure for the palette, but only a warning for the sheet.
 */
#include "shell/theme.h"

#include <QColor>
#include <QFile>
#include <QPalette>
#include <QRegularExpression>
#include <QtGlobal>

namespace {

const QLatin1String kStyleSheetResource(":/theme/theme.qss");

struct NamedColour {
    const char *name;
    const char *value; // as the style sheet writes it, the two reds in their three-digit form
};

// Every colour of the theme, each written once. The style sheet names them as @name tokens; the
// palette takes some of them by the same names.
const NamedColour kColours[] = {
    {"window", "#f3f3f3"},
    {"text", "#1f1f1f"},
    {"white", "#ffffff"},
    {"alternateBase", "#f7f7f7"},
    {"mutedText", "#444444"},
    {"selection", "#cce4f7"},
    {"accent", "#3b79b7"},
    {"disabledText", "#999999"},
    {"band", "#e8e8e8"},
    {"bandBorder", "#c0c0c0"},
    {"strip", "#ececec"},
    {"divider", "#d0d0d0"},
    {"frameBorder", "#c8c8c8"},
    {"controlBorder", "#adadad"},
    {"hoverFill", "#eef5fc"},
    {"hoverBorder", "#7aa7d4"},
    {"pressedFill", "#dceaf8"},
    {"disabledFill", "#f0f0f0"},
    {"start", "#2e8b4e"},
    {"startDark", "#246b3c"},
    {"startHover", "#359957"},
    {"startDisabled", "#9cbcab"},
    {"startDisabledBorder", "#8aa996"},
    {"stop", "#c44"},
    {"stopDark", "#a33"},
    {"stopHover", "#d25555"},
    {"stopDisabled", "#d0a0a0"},
    {"stopDisabledBorder", "#b88888"},
    {"gridLine", "#e6e6e6"},
    {"headerText", "#333333"},
    {"headerDivider", "#d4d4d4"},
    {"logText", "#1a1a1a"},
    {"settingsPathText", "#666666"},
    {"settingsNoteText", "#555555"},
};

// Names must match exactly, case included. The pointer returned points into the table, so it stays
// valid; null means the name is unknown.
const NamedColour *findColour(QStringView name)
{
    for (const NamedColour &colour : kColours) {
        if (name == QLatin1String(colour.name))
            return &colour;
    }
    return nullptr;
}

// An unknown name stops a build that has assertions on; otherwise the result is an invalid colour.
// A three-digit value has each digit doubled, so "#c44" reads as #cc4444.
QColor themeColour(const char *name)
{
    const NamedColour *colour = findColour(QString::fromLatin1(name));
    Q_ASSERT_X(colour, "themeColour", name);
    return colour ? QColor::fromString(QLatin1String(colour->value)) : QColor();
}

QString withoutComments(const QString &sheet)
{
    // The shortest match is taken, so two comments do not swallow the rules between them, and the
    // dot matches line breaks too, for comments over several lines. Blank space after a comment
    // goes with it.
    static const QRegularExpression comment(QStringLiteral("/\\*.*?\\*/\\s*"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return QString(sheet).remove(comment);
}

// Replaces every @name by its colour. An unknown name is left in place, where the style sheet
// parser ignores its declaration, and reported.
QString withColoursFilledIn(const QString &sheet)
{
    // The name runs as far as letters and digits go, so @startDark is looked up whole, not as
    // @start followed by Dark.
    static const QRegularExpression token(QStringLiteral("@([A-Za-z][A-Za-z0-9]*)"));
    QString filled;
    qsizetype copiedUpTo = 0;
    // In "color: @text;" the token starts at 7 and ends before 12: the first seven characters are
    // copied, then #1f1f1f, and copying resumes at 12 with the semicolon.
    for (auto it = token.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        filled += QStringView(sheet).mid(copiedUpTo, match.capturedStart() - copiedUpTo);
        const NamedColour *colour = findColour(match.capturedView(1));
        if (colour)
            filled += QLatin1String(colour->value);
        else {
            qWarning("Style sheet: no colour named %s", qUtf8Printable(match.captured(1)));
            filled += match.capturedView();
        }
        copiedUpTo = match.capturedEnd();
    }
    filled += QStringView(sheet).mid(copiedUpTo);
    return filled;
}

// An unreadable resource gives an empty sheet, which the later steps leave empty.
QString readStyleSheetResource()
{
    QFile file(kStyleSheetResource);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Style sheet %s cannot be read", qUtf8Printable(QString(kStyleSheetResource)));
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

} // namespace

QPalette applicationPalette()
{
    QPalette palette;
    const QColor text = themeColour("text");
    const QColor white = themeColour("white");
    palette.setColor(QPalette::All, QPalette::Window, themeColour("window"));
    palette.setColor(QPalette::All, QPalette::WindowText, text);
    palette.setColor(QPalette::All, QPalette::Base, white);
    palette.setColor(QPalette::All, QPalette::AlternateBase, themeColour("alternateBase"));
    palette.setColor(QPalette::All, QPalette::Text, text);
    palette.setColor(QPalette::All, QPalette::Button, white);
    palette.setColor(QPalette::All, QPalette::ButtonText, text);
    palette.setColor(QPalette::All, QPalette::BrightText, text);
    palette.setColor(QPalette::All, QPalette::ToolTipBase, white);
    palette.setColor(QPalette::All, QPalette::ToolTipText, text);
    palette.setColor(QPalette::All, QPalette::PlaceholderText, themeColour("mutedText"));
    palette.setColor(QPalette::All, QPalette::Highlight, themeColour("selection"));
    palette.setColor(QPalette::All, QPalette::HighlightedText, text);
    palette.setColor(QPalette::All, QPalette::Link, themeColour("accent"));
    // These come after the entries for All, which cover the disabled group too and would overwrite
    // them.
    const QColor disabledText = themeColour("disabledText");
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    return palette;
}

QString applicationStyleSheet()
{
    // Comments go first, so that a @name mentioned in one is neither replaced nor reported as
    // unknown.
    return withColoursFilledIn(withoutComments(readStyleSheetResource())).trimmed();
}
