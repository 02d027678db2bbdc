// The Batch, Folder and Media commands of the main window, driven through their menu actions on a
// real batch of screened files, with the fake catalog behind the facade and every dialog and box
// answered as an operator would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/catalog/validator.h"
#include "gui/console_window.h"
#include "gui/dialogs.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_table.h"
#include "gui/window_action.h"
#include "gui/worker.h"
#include "support/batch_fixtures.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;

// Answers the modal windows (dialogs and message boxes) the code under test opens, in order, one
// answer each. Modal windows run their own event loop, so the answers come from a timer of it.
class ModalAnswers {
public:
    using Answer = std::function<void(QWidget*)>;

    // A 5 ms repeating timer polls for the active modal widget. A poll with no modal window, the
    // same window again, or no answers left does nothing, so idle polling is harmless.
    ModalAnswers() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // A window just answered may still be on its way out.
            if (modal == nullptr || modal == last_ || answers_.empty()) return;
            // Remembering the window answered gives each modal at most one answer. last_ is a
            // QPointer, so once that window is deleted it reads null, and a new modal at the same
            // address is not mistaken for it.
            last_ = modal;
            // Answers are taken front first, in the order then() queued them. The count rises
            // before the answer runs.
            Answer answer = std::move(answers_.front());
            answers_.erase(answers_.begin());
            ++answered_;
            answer(modal);
        });
        timer_.start(5);
    }
    // Returns *this so answers chain, for example filling the dialog and then pressing OK on the
    // box that follows.
    ModalAnswers& then(Answer answer) {
        answers_.push_back(std::move(answer));
        return *this;
    }
    // Tests compare this with the number of windows expected to appear, so an extra or missing
    // modal window shows up.
    [[nodiscard]] int answered() const { return answered_; }

private:
    std::vector<Answer> answers_;
    QPointer<QWidget> last_;
    QTimer timer_;
    int answered_ = 0;
};

// Title and main text of the box answered, copied out so a test can check them after the box is
// gone.
struct BoxSeen {
    QString title;
    QString text;
};

// Records what the message box says and presses `button`.
ModalAnswers::Answer press(BoxSeen& seen, QMessageBox::StandardButton button) {
    // Captures `seen` by reference, so the BoxSeen must outlive the answer. A modal that is not a
    // message box fails the assertion, which names its class.
    return [&seen, button](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr) << modal->metaObject()->className();
        seen = {box->windowTitle(), box->text()};
        box->button(button)->click();
    };
}

// Fills the assignment dialog and presses OK.
ModalAnswers::Answer fill_assign_dialog(const QString& place, int doc_type_index) {
    // Sets the place text and picks the document type by position, where 1 is the first type after
    // No Change. It then clicks OK so the dialog accepts.
    return [place, doc_type_index](QWidget* modal) {
        auto* dialog = qobject_cast<AssignDialog*>(modal);
        ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
        dialog->findChild<QLineEdit*>()->setText(place);
        dialog->findChild<QComboBox*>()->setCurrentIndex(doc_type_index);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    };
}

// The console log as plain text; commands are checked by the lines they write there.
QString console_text(const MainWindow& window) {
    return window.console().view().document()->toPlainText();
}

void wait_idle(MainWindow& window) {
    // Waits up to 120 s for the window to leave its busy state, then up to 10 s for the worker to
    // finish, so the next step starts with no work running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
    if (window.worker() != nullptr) {
        EXPECT_TRUE(window.worker()->wait(10000));
    }
}

// Selects, as the operator would with the mouse, the table rows whose Format cell is one of
// `formats`; the selection signal reaches the window.
void select_by_format(MainWindow& window, const QStringList& formats) {
    MediaTablePane& table = window.media_table();
    const auto& model = table.media_model();
    QItemSelection selection;
    for (int row = 0; row < model.rowCount(); ++row) {
        if (formats.contains(model.index(row, MediaModel::FORMAT).data().toString())) {
            // Each matching row is selected across all its columns.
            selection.select(model.index(row, 0), model.index(row, model.columnCount() - 1));
        }
    }
    // ClearAndSelect drops the previous selection first, so a second call replaces it rather than
    // extending it. An empty `formats` list simply clears it.
    table.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Format cells in row order, duplicates kept, so counting a format counts files.
QStringList formats_shown(const MainWindow& window) {
    const auto& model = window.media_table().media_model();
    QStringList formats;
    for (int row = 0; row < model.rowCount(); ++row) {
        formats.append(model.index(row, MediaModel::FORMAT).data().toString());
    }
    return formats;
}

// Format texts the table shows for each fixture; tests pick rows by these rather than by file
// name.
const QString RGB = QStringLiteral("RGB 24-bit LZW");
const QString RGBA = QStringLiteral("RGBA 24-bit + alpha LZW");
const QString CMYK = QStringLiteral("CMYK 36-bit ink LZW");
const QString PDF = QStringLiteral("PDF/A-2B");
const QString TRUNCATED_JPEG = QStringLiteral("JPG");

class MainWindowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The catalog address goes into the environment before the window exists. Five fixtures
        // are copied into a single media folder, the batch is opened and scanned, and then the
        // single folder is clicked so its five files load.
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
        media = batch / "media" / "F1-smith-house-OF300";
        using tollbeck::testing::copy_media_fixture;
        copy_media_fixture("tiff-rgb-lzw.tif", media / "a.tif");
        copy_media_fixture("tiff-rgba-lzw.tif", media / "b.tif");
        copy_media_fixture("tiff-cmyk-lzw.tif", media / "c.tif");
        copy_media_fixture("jpeg-rgb-truncated.jpg", media / "d.jpg");
        copy_media_fixture("pdfa-2b-ghostscript.pdf", media / "e.pdf");

        window = std::make_unique<MainWindow>();
        window->open_batch(QString::fromStdString(batch.string()));
        wait_idle(*window);
        ASSERT_TRUE(window->batch_is_open());
        ASSERT_EQ(window->folder_pane().topLevelItemCount(), 1);
        QTest::mouseClick(
            window->folder_pane().viewport(), Qt::LeftButton, {},
            window->folder_pane().visualItemRect(window->folder_pane().topLevelItem(0)).center());
        ASSERT_EQ(window->media_table().media_model().rowCount(), 5);
        // Cleared last, so each test sees only the console output of its own commands.
        window->console().clear();
    }
    void TearDown() override {
        // The window is destroyed before the variable is unset, reversing SetUp.
        window.reset();
        qunsetenv(CATALOG_API_URL_ENV);
    }

    // Serves the catalog records of folder 300 and place 196223 from these JSON files.
    tollbeck::testing::FakeCatalogServer server{"folder_300.json", "place_196223.json"};
    tollbeck::testing::TempDir dir;
    // The batch directory holds the media folder and, after export, the catalog folder with its
    // CSV files.
    fs::path batch = dir / "QRB250101-harbor";
    fs::path media;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowCommands, RepairRunsOnTheFilesWithIssuesAndSaysHowManyItSkips) {
    select_by_format(*window, {RGB, RGBA, CMYK});
    window_action(*window, "actionRepairMedia")->trigger();
    // Repair runs in the worker, so the window reports busy right after the trigger.
    EXPECT_TRUE(window->is_busy());
    wait_idle(*window);

    const QString log = console_text(*window);
    // Of the three files selected, two are counted for repair and one is skipped, which adds up to
    // the whole selection.
    EXPECT_TRUE(log.contains(QStringLiteral("Repairing 2 selected media file(s)...")));
    EXPECT_TRUE(log.contains(QStringLiteral("Skipping 1 selected file(s) with no repair issues.")));
    // The reload shows the flattened file as RGB; a CMYK file has no repair of its own and is
    // only re-saved.
    const QStringList formats = formats_shown(*window);
    EXPECT_EQ(formats.count(RGB), 2) << formats.join(u',').toStdString();
    EXPECT_FALSE(formats.contains(RGBA));
    EXPECT_TRUE(formats.contains(CMYK));
}

TEST_F(MainWindowCommands, NothingEligibleShowsItsBoxAndRunsNothing) {
    struct Case {
        QAction* action;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {window_action(*window, "actionRejectMedia"), QStringLiteral("No Reject-Flagged Media"),
         QStringLiteral("None of the selected media files are flagged Reject.")},
        {window_action(*window, "actionRepairMedia"), QStringLiteral("No Repair Issues"),
         QStringLiteral("None of the selected media files have repair issues.")},
    };
    for (const Case& c : cases) {
        // RGB and PDF files have neither a Reject flag nor repair issues, so each command shows
        // its own box and starts no work.
        select_by_format(*window, {RGB, PDF});
        BoxSeen seen;
        ModalAnswers answers;
        answers.then(press(seen, QMessageBox::Ok));
        c.action->trigger();
        EXPECT_EQ(answers.answered(), 1);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.text, c.text);
        EXPECT_FALSE(window->is_busy());
    }
    // Nothing selected at all: the selection box, for assignment too.
    window->media_table().clearSelection();
    for (QAction* action : {window_action(*window, "actionRejectMedia"),
                            window_action(*window, "actionAssignMetadata")}) {
        BoxSeen seen;
        ModalAnswers answers;
        answers.then(press(seen, QMessageBox::Ok));
        action->trigger();
        EXPECT_EQ(seen.title, QStringLiteral("No Selection"));
        EXPECT_EQ(seen.text, QStringLiteral("Select one or more media files first."));
    }
    // No command wrote to the console, and the worker never started.
    EXPECT_EQ(console_text(*window), QString());
    EXPECT_FALSE(window->worker()->isRunning());
}

TEST_F(MainWindowCommands, RejectMovesTheFlaggedFileOutOfTheFolder) {
    // Of the truncated JPEG and the RGB file, only the JPEG is flagged Reject. The Yes answer
    // confirms the move, after which the folder reloads with four rows.
    select_by_format(*window, {TRUNCATED_JPEG, RGB});
    BoxSeen confirmation;
    ModalAnswers answers;
    answers.then(press(confirmation, QMessageBox::Yes));
    window_action(*window, "actionRejectMedia")->trigger();
    wait_idle(*window);
    EXPECT_EQ(confirmation.title, QStringLiteral("Reject Media"));

    const QString log = console_text(*window);
    EXPECT_TRUE(log.contains(QStringLiteral("Rejecting 1 selected media file(s)...")));
    EXPECT_TRUE(log.contains(QStringLiteral("Skipping 1 selected file(s) not flagged Reject.")));
    EXPECT_EQ(window->media_table().media_model().rowCount(), 4);
    EXPECT_FALSE(formats_shown(*window).contains(TRUNCATED_JPEG));
}

TEST_F(MainWindowCommands, RotateFollowsTheSelectionAndTurnsOnlyRotatableFiles) {
    // A PDF alone cannot be rotated, so both rotate actions stay disabled. Adding an RGB file
    // enables them.
    select_by_format(*window, {PDF});
    EXPECT_FALSE(window_action(*window, "actionRotateCw")->isEnabled());
    EXPECT_FALSE(window_action(*window, "actionRotateCcw")->isEnabled());

    select_by_format(*window, {PDF, RGB});
    EXPECT_TRUE(window_action(*window, "actionRotateCw")->isEnabled());
    EXPECT_TRUE(window_action(*window, "actionRotateCcw")->isEnabled());
    window_action(*window, "actionRotateCcw")->trigger();
    // While the rotation runs, a new selection does not enable anything.
    select_by_format(*window, {RGB});
    EXPECT_FALSE(window_action(*window, "actionRotateCw")->isEnabled());
    EXPECT_FALSE(window_action(*window, "actionProduceCsv")->isEnabled());
    wait_idle(*window);

    const QString log = console_text(*window);
    EXPECT_TRUE(log.contains(QStringLiteral("Rotating 1 selected media file(s) (ccw)...")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Skipping 1 selected file(s) not eligible for rotation.")));
    // Rotation keeps all five files in the folder. Only the RGB file was turned, and the PDF was
    // skipped.
    EXPECT_EQ(window->media_table().media_model().rowCount(), 5);
}

TEST_F(MainWindowCommands, AssignRefusesAPlaceFieldThatIsNoNumberBeforeAnythingRuns) {
    select_by_format(*window, {RGB});
    const Worker* worker_before = window->worker();
    BoxSeen seen;
    ModalAnswers answers;
    // Two answers: the dialog gets "12a", then the error box is acknowledged. answered() is
    // already 2 when trigger returns, because both modal windows ran inside that call.
    answers.then(fill_assign_dialog(QStringLiteral("12a"), 1)).then(press(seen, QMessageBox::Ok));
    window_action(*window, "actionAssignMetadata")->trigger();
    EXPECT_EQ(answers.answered(), 2);
    EXPECT_EQ(seen.title, QStringLiteral("Invalid Place ID"));
    EXPECT_EQ(seen.text, QStringLiteral("Enter a numeric Omeka Place Item ID."));
    // The worker pointer is unchanged and the console is empty, so the invalid input started
    // nothing.
    EXPECT_EQ(window->worker(), worker_before);
    EXPECT_EQ(console_text(*window), QString());
}

TEST_F(MainWindowCommands, AssignWithAPlaceTheCatalogDoesNotKnowWarnsWithItsStatus) {
    select_by_format(*window, {RGB});
    BoxSeen seen;
    ModalAnswers answers;
    // Surrounding spaces are accepted, so 999999 passes the dialog's number check and reaches the
    // catalog, which does not know it.
    answers.then(fill_assign_dialog(QStringLiteral(" 999999 "), 1))
        .then(press(seen, QMessageBox::Ok));
    window_action(*window, "actionAssignMetadata")->trigger();
    wait_idle(*window);
    // The warning box appears only after the worker finishes, so the test also waits for the
    // second answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.answered() == 2; }, 10000));

    EXPECT_EQ(seen.title, QStringLiteral("Invalid Place ID"));
    EXPECT_FALSE(seen.text.isEmpty());
    EXPECT_FALSE(seen.text.contains(QStringLiteral("Valid")));
    const QString log = console_text(*window);
    // The console repeats the box's text after a fixed prefix, which ties the log line to the box
    // shown.
    EXPECT_TRUE(log.contains(QStringLiteral("Place validation failed: ") + seen.text))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Metadata assigned")));
    // The folder is reloaded all the same.
    EXPECT_TRUE(log.contains(QStringLiteral("Loading 1 folder(s) into pane.")));
}

TEST_F(MainWindowCommands, AFolderBroughtInOrderThroughTheMenusCanBeExported) {
    // The operator takes the CMYK file away, rescans, repairs, rejects, then assigns.
    const auto& model = window->media_table().media_model();
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, MediaModel::FORMAT).data().toString() == CMYK) {
            const QString name = model.index(row, MediaModel::FILENAME).data().toString();
            // The scan has renamed the folder; it is the only one.
            const fs::path folder = fs::directory_iterator(batch / "media")->path();
            ASSERT_TRUE(fs::remove(folder / name.toStdString()));
        }
    }
    window_action(*window, "actionRescanFolder")->trigger();
    wait_idle(*window);
    // After the rescan, only four files remain.
    ASSERT_EQ(window->media_table().media_model().rowCount(), 4);
    select_by_format(*window, {RGBA});
    window_action(*window, "actionRepairMedia")->trigger();
    wait_idle(*window);
    select_by_format(*window, {TRUNCATED_JPEG});
    BoxSeen confirmation;
    ModalAnswers confirm;
    confirm.then(press(confirmation, QMessageBox::Yes));
    window_action(*window, "actionRejectMedia")->trigger();
    wait_idle(*window);
    // Repair turned the RGBA file into RGB and reject removed the JPEG, leaving RGB, RGB and PDF
    // in that order. Export is still disabled before any assignment.
    ASSERT_EQ(formats_shown(*window), (QStringList{RGB, RGB, PDF}));
    EXPECT_FALSE(window_action(*window, "actionProduceCsv")->isEnabled());

    // A valid place of another folder: validated, but the assignment refuses it.
    select_by_format(*window, {RGB, PDF});
    window->console().clear();
    ModalAnswers wrong_place;
    // Only the dialog gets an answer, so this path must open no further modal window, or the
    // trigger would not return.
    wrong_place.then(fill_assign_dialog(QStringLiteral("196223"), 1));
    window_action(*window, "actionAssignMetadata")->trigger();
    wait_idle(*window);
    QString log = console_text(*window);
    EXPECT_TRUE(log.contains(QStringLiteral("Place validated: 112 Elm Street (ID 196223)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Metadata assignment failed.")));
    // A failed assignment skips the rescan but still reloads the folder.
    EXPECT_FALSE(log.contains(QStringLiteral("Re-scanning folder")));
    EXPECT_TRUE(log.contains(QStringLiteral("Loading 1 folder(s) into pane.")));

    // Adds place 812, whose list holds 300, to the served catalog, so the next assignment names a
    // place of this folder.
    server.catalog().add_json(tollbeck::testing::place_resource_json(812, "12 Elm Street", {300}),
                              "test");
    select_by_format(*window, {RGB, PDF});
    window->console().clear();
    ModalAnswers answers;
    answers.then(fill_assign_dialog(QStringLiteral("812"), 1));
    window_action(*window, "actionAssignMetadata")->trigger();
    EXPECT_TRUE(window->is_busy());
    wait_idle(*window);
    log = console_text(*window);
    EXPECT_TRUE(log.contains(QStringLiteral("Place validated: 12 Elm Street (ID 812)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Metadata assigned and files renamed.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Re-scanning folder\u2026")));
    // A successful assignment enables export; if it does not, the log is printed with the failure.
    ASSERT_TRUE(window_action(*window, "actionProduceCsv")->isEnabled()) << log.toStdString();

    window_action(*window, "actionProduceCsv")->trigger();
    wait_idle(*window);
    // Export writes these five CSV files into the batch's catalog folder.
    for (const char* name : {"batch.csv", "folder.csv", "place.csv", "document.csv", "media.csv"}) {
        EXPECT_TRUE(fs::is_regular_file(batch / "catalog" / name)) << name;
    }
    // The export changes nothing on show.
    EXPECT_EQ(window->media_table().media_model().rowCount(), 3);
}

TEST_F(MainWindowCommands, ReopeningTheBatchShowsTheFolderShownBefore) {
    // Reopening empties the table at once. The scan then restores the folder shown before, with
    // all five files and nothing selected.
    window->open_batch(QString::fromStdString(batch.string()));
    EXPECT_EQ(window->media_table().media_model().rowCount(), 0);
    wait_idle(*window);
    EXPECT_EQ(window->media_table().media_model().rowCount(), 5);
    EXPECT_TRUE(window->media_table().selected_media_ids().empty());
}

TEST_F(MainWindowCommands, PurgeAnsweredNoLeavesEverythingAsItWas) {
    BoxSeen seen;
    ModalAnswers answers;
    // Answering No returns without starting work or writing to the console.
    answers.then(press(seen, QMessageBox::No));
    window_action(*window, "actionPurgeCaches")->trigger();
    EXPECT_EQ(seen.title, QStringLiteral("Purge Validation Caches"));
    // The text, including its trailing blank lines, is compared exactly.
    EXPECT_EQ(seen.text,
              QStringLiteral("Clear the folder, place, and file validation caches?\n\nThe next "
                             "scan will be slower \u2014 it re-fetches Omeka folder/place data "
                             "and re-screens all files.\n\n"));
    EXPECT_FALSE(window->is_busy());
    EXPECT_EQ(console_text(*window), QString());
}

TEST_F(MainWindowCommands, ASecondWindowOnTheOpenBatchIsRefusedWithAMessageBox) {
    // batch.log is read first, so the test can show that the refused window wrote nothing to it.
    const std::string log_before = tollbeck::testing::read_file(batch / "catalog" / "batch.log");
    MainWindow second;
    BoxSeen seen;
    ModalAnswers answers;
    answers.then(press(seen, QMessageBox::Ok));
    // A second window in the same process tries the batch the fixture already holds open. The
    // refusal box names this process id, and the second window opens nothing and has no log, while
    // the first window keeps the batch.
    second.open_batch(QString::fromStdString(batch.string()));
    wait_idle(second);

    EXPECT_EQ(answers.answered(), 1);
    EXPECT_EQ(seen.title, QStringLiteral("Batch in Use"));
    EXPECT_TRUE(
        seen.text.contains(QStringLiteral("(process %1)").arg(QCoreApplication::applicationPid())))
        << seen.text.toStdString();
    EXPECT_FALSE(second.batch_is_open());
    EXPECT_FALSE(second.console().log_path().has_value());
    EXPECT_EQ(tollbeck::testing::read_file(batch / "catalog" / "batch.log"), log_before);
    EXPECT_TRUE(window->batch_is_open());
}

}  // namespace
}  // namespace tollbeck::gui
