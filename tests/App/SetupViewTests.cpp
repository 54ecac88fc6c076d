// The setup form on its own: what it shows, the button's rule, Return in each field, the
// folder choice. The requests behind the button: SetupFlowTests.cpp.
#include "App/SetupView.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "App/AppFixture.h"
#include "App/ElidedLabel.h"
#include "App/SpinnerButton.h"
#include "App/ViewPng.h"
#include "App/ViewStyle.h"
#include "App/ViewTestSupport.h"
#include "support/ClosedPort.h"

namespace corvane::test {
namespace {

// Fixture that shows a SetupView by itself, outside any window, on the fixture's application
// state; `view` owns the form, and the field helpers look children up by object name inside it.
class SetupViewTest : public testing::Test, public AppFixture {
protected:
    // Each call builds a new form and shows it, so the helpers below work only after `open` has
    // run at least once. Exposure uses EXPECT rather than ASSERT, so a failed show still lets the
    // test go on and report its own checks.
    SetupView& open()
    {
        // The state is made only on the first call, so settings stored before `open` (as in
        // AStoredSetupIsShownExactlyAsStored) are present when the state is built and the form is
        // filled.
        if (!state) {
            makeState();
        }
        view = std::make_unique<SetupView>(*state);
        EXPECT_TRUE(showAndExpose(*view));
        return *view;
    }

    QLineEdit& server() { return child<QLineEdit>(*view, "server"); }
    QLineEdit& email() { return child<QLineEdit>(*view, "email"); }
    QLineEdit& code() { return child<QLineEdit>(*view, "code"); }
    SpinnerButton& submit() { return child<SpinnerButton>(*view, "submit"); }
    ElidedLabel& folder() { return child<ElidedLabel>(*view, "syncDir"); }
    QPushButton& change() { return child<QPushButton>(*view, "changeFolder"); }
    QLabel& error() { return child<QLabel>(*view, "error"); }

    // Spins the event loop until the form stops loading; returns false if runUntil gives up first,
    // which the callers assert on.
    bool settled()
    {
        return runUntil([&] { return !view->isLoading(); });
    }

    std::unique_ptr<SetupView> view;
};

TEST_F(SetupViewTest, AFirstRunShowsTheDefaultsWithTheFocusInTheServerField)
{
    open();
    // On a first run the server field holds only the scheme and the folder defaults to "Corvane"
    // under the fixture's home directory.
    EXPECT_EQ(server().text(), "https://");
    EXPECT_EQ(folder().text().toStdString(), (home.path() / "Corvane").string());
    EXPECT_EQ(view->focusWidget(), &server());
    EXPECT_EQ(submit().text(), "Continue");
    // Disabled because the e-mail field is still empty, even though the server field already has
    // text.
    EXPECT_FALSE(submit().isEnabled());
    EXPECT_FALSE(error().isVisibleTo(view.get()));
    EXPECT_FALSE(code().isVisibleTo(view.get()));
    EXPECT_FALSE(child<QLabel>(*view, "codeHint").isVisibleTo(view.get()));
    EXPECT_EQ(server().placeholderText(), "https://sync.example.com");
    EXPECT_EQ(email().placeholderText(), "Email");
    EXPECT_EQ(child<QLabel>(*view, "title").text(), "Corvane");
    EXPECT_EQ(child<QLabel>(*view, "subtitle").text(), "Team File Sync & Sharing");
    EXPECT_EQ(view->width(), SetupView::kWidth);
    saveViewPng(*view, QStringLiteral("setup-first-run"));

    // "https://" already counts as an address: one character of e-mail enables the button.
    QTest::keyClicks(&email(), QStringLiteral("a"));
    EXPECT_TRUE(submit().isEnabled());
    retype(email(), QStringLiteral("ada@example.com"));
    saveViewPng(*view, QStringLiteral("setup-filled"));
}

TEST_F(SetupViewTest, AStoredSetupIsShownExactlyAsStored)
{
    storeSetupDone();
    storeSetting("serverURL", "http://Sync.Example.com:8080/");
    storeSetting("syncDir", "/srv/sync/Ada Lovelace");
    open();
    // A stored setup puts the state in the login phase, while the fields keep the stored text
    // untouched: the trailing slash, the port and the upper-case host stay as written.
    EXPECT_EQ(state->phase(), AppPhase::login);
    EXPECT_EQ(server().text(), "http://Sync.Example.com:8080/");
    EXPECT_EQ(folder().text(), "/srv/sync/Ada Lovelace");
}

TEST_F(SetupViewTest, TheButtonFollowsTheFormsContent)
{
    open();
    // Whitespace alone counts as content for both fields: the button's rule checks for empty text,
    // not for trimmed text, so "   " and " " enable it.
    retype(server(), QStringLiteral("   "));
    retype(email(), QStringLiteral(" "));
    EXPECT_TRUE(submit().isEnabled());
    // Emptying either field is enough to disable the button again.
    retype(server(), QString());
    EXPECT_FALSE(submit().isEnabled());
    retype(server(), QStringLiteral("x"));
    EXPECT_TRUE(submit().isEnabled());
    retype(email(), QString());
    EXPECT_FALSE(submit().isEnabled());
}

TEST_F(SetupViewTest, TheMainButtonsOneAccentStyleReadsAsEnabledAndDisabledAsSuch)
{
    const AccentStyle& style = accentStyle();
    for (const QColor& face : {style.fill, style.hover, style.pressed}) {
        // The button text must reach a contrast ratio of at least 4.5 on the normal, hover and
        // pressed faces.
        EXPECT_GE(contrastRatio(style.text, face), 4.5) << face.name().toStdString();
    }
    // Told apart from the disabled face by more than its hue.
    EXPECT_GE(contrastRatio(style.fill, style.disabledFill), 3.0);
    // The measure itself: black on white, and a colour on itself.
    EXPECT_DOUBLE_EQ(contrastRatio(Qt::black, Qt::white), 21.0);
    EXPECT_DOUBLE_EQ(contrastRatio(style.fill, style.fill), 1.0);

    open();
    retype(server(), QStringLiteral("https://sync.example.com"));
    retype(email(), QStringLiteral("ada@example.com"));
    ASSERT_TRUE(submit().isEnabled());
    // faceColor reads the colour the enabled button actually paints, which must be the accent
    // fill; the disabled case below must switch to disabledFill.
    EXPECT_EQ(faceColor(submit()), style.fill);
    saveViewPng(*view, QStringLiteral("setup-filled"));
    retype(email(), QString());
    ASSERT_FALSE(submit().isEnabled());
    EXPECT_EQ(faceColor(submit()), style.disabledFill);
}

TEST_F(SetupViewTest, ReturnInTheServerFieldMovesOnWithoutSubmitting)
{
    open();
    QTest::keyClicks(&email(), QStringLiteral("ada@example.com"));
    server().setFocus();
    // Return here only moves the focus on to the e-mail field; the form starts no request.
    pressReturn(server());
    EXPECT_EQ(view->focusWidget(), &email());
    EXPECT_FALSE(view->isLoading());
    EXPECT_EQ(server().text(), "https://");  // not normalised: nothing was submitted
}

TEST_F(SetupViewTest, ReturnInTheEmailFieldSubmitsOnlyACompleteForm)
{
    const ClosedPort closed;
    open();
    retype(server(), QString::fromStdString(closed.baseURL()));
    email().setFocus();
    // With the e-mail field empty the button is disabled, so Return starts nothing and leaves no
    // error.
    pressReturn(email());
    EXPECT_FALSE(view->isLoading());
    EXPECT_FALSE(view->errorMessage());

    QTest::keyClicks(&email(), QStringLiteral("ada@example.com"));
    pressReturn(email());
    EXPECT_TRUE(view->isLoading());
    ASSERT_TRUE(settled());
    // The refused connection, in the words of the transport.
    ASSERT_TRUE(view->errorMessage());
    // The substring "onnect" matches both "Connect" and "connect", whichever case the transport's
    // message uses.
    EXPECT_NE(view->errorMessage()->toStdString().find("onnect"), std::string::npos)
        << view->errorMessage()->toStdString();
}

TEST_F(SetupViewTest, ReturnOutsideTheTextFieldsIsTheButtonsShortcut)
{
    const ClosedPort closed;
    open();
    retype(server(), QString::fromStdString(closed.baseURL()));
    retype(email(), QStringLiteral("ada@example.com"));
    change().setFocus();
    // The focused change-folder button does not take Return for itself: the form submits, and the
    // empty `asked` list shows the folder dialog was never opened.
    pressReturn(change());
    EXPECT_TRUE(view->isLoading());
    EXPECT_TRUE(folderChooser->asked.empty());
    ASSERT_TRUE(settled());
}

TEST_F(SetupViewTest, TheFolderChoiceCancelledChangesNothing)
{
    open();
    const QString before = folder().text();
    // No answer is queued, so the chooser returns nothing, which behaves as a cancelled dialog; it
    // still records the prompt and message it was asked with.
    QTest::mouseClick(&change(), Qt::LeftButton);
    ASSERT_EQ(folderChooser->asked.size(), 1u);
    EXPECT_EQ(folderChooser->asked[0].prompt, "Choose");
    EXPECT_EQ(folderChooser->asked[0].message, "Choose a folder for Corvane to sync files");
    EXPECT_EQ(folder().text(), before);
    EXPECT_EQ(view->syncDir(), before);
}

TEST_F(SetupViewTest, AChosenFolderIsShownOnOneLineShortenedInTheMiddle)
{
    open();
    const QString deep =
        QStringLiteral("/home/ada/Documents/Projects/Analytical Engine/Notes and Letters/"
                       "Correspondence with Charles Babbage/Corvane Shared");
    folderChooser->answers.push_back(deep);
    QTest::mouseClick(&change(), Qt::LeftButton);
    EXPECT_EQ(folder().text(), deep);
    EXPECT_EQ(view->syncDir(), deep);
    // The accessible name keeps the whole path even when the shown text is shortened.
    EXPECT_EQ(folder().accessibleName(), deep);
    // Lays the form out first, so the label has its real width before the shortened text is read.
    layOut();
    const QString shown = folder().displayedText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/ada/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("Shared"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    // The shortened text, measured in the label's own font, must fit inside the label's width.
    EXPECT_LE(folder().fontMetrics().horizontalAdvance(shown), folder().width());
    // The path takes the width up to the button.
    EXPECT_GE(folder().geometry().right() + 20, change().geometry().left());
    EXPECT_TRUE(change().isVisibleTo(view.get()));
    // Choosing stores nothing: the setup learns the folder when the server check succeeds.
    EXPECT_NE(state->syncDir(), deep);
    saveViewPng(*view, QStringLiteral("setup-long-folder"));
}

}  // namespace
}  // namespace corvane::test
