// What the window shows of texts it does not control, and what it does when the batch database
// is pulled from under it: a file, a folder, a lock file and the catalog with hostile names walk
// through every widget that shows them; a deleted or replaced database stops the next operation.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "core/catalog/validator.h"
#include "gui/console_window.h"
#include "gui/dialogs.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_table.h"
#include "gui/thumbnail_pane.h"
#include "gui/window_action.h"
#include "gui/worker.h"
#include "support/batch_fixtures.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;

// Loads a picture from the working directory when rendered as HTML.
const std::string IMAGE_TAG = "<img src=x.png width=300>";
// A name with markup of three kinds and a line feed.
const std::string HOSTILE = IMAGE_TAG + "<b>1<b>\n<a href=x>y<a>";

void wait_idle(MainWindow& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
    if (window.worker() != nullptr) {
        EXPECT_TRUE(window.worker()->wait(10000));
    }
}

QString console_text(const MainWindow& window) {
    return window.console().view().document()->toPlainText();
}

void click_folder(MainWindow& window, int row) {
    FolderPane& pane = window.folder_pane();
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {},
                      pane.visualItemRect(pane.topLevelItem(row)).center());
}

// The characters Qt puts on screen for a text in this format: rich text is parsed as Qt parses it,
// tags and all.
QString rendered(const QString& text, Qt::TextFormat format) {
    const bool rich =
        format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

struct Shown {
    QString where;
    QString text;  // as rendered
};

// Every text the widgets under `root` show: labels in their format, widget tooltips and item
// tooltips as the tooltip renders them (rich whenever it might be), item texts as the views draw
// them (plain).
std::vector<Shown> shown_texts(const QWidget& root) {
    std::vector<Shown> shown;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        QString kind = QString::fromLatin1(widget->metaObject()->className());
        if (qobject_cast<ThumbCell*>(widget->parentWidget()) != nullptr) {
            kind = QStringLiteral("thumbnail ") + kind;
        }
        if (!widget->toolTip().isEmpty()) {
            shown.push_back(
                {kind + QStringLiteral(" tooltip"), rendered(widget->toolTip(), Qt::AutoText)});
        }
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            shown.push_back({kind, rendered(label->text(), label->textFormat())});
        }
        if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
            const QAbstractItemModel* model = view->model();
            for (int row = 0; model != nullptr && row < model->rowCount(); ++row) {
                for (int column = 0; column < model->columnCount(); ++column) {
                    const QModelIndex index = model->index(row, column);
                    shown.push_back({kind + QStringLiteral(" cell"), index.data().toString()});
                    const QString tip = index.data(Qt::ToolTipRole).toString();
                    if (!tip.isEmpty()) {
                        shown.push_back(
                            {kind + QStringLiteral(" cell tooltip"), rendered(tip, Qt::AutoText)});
                    }
                }
            }
        }
    }
    return shown;
}

// Answers the next modal box with its first button and keeps what it showed, as rendered.
class BoxWatcher {
public:
    BoxWatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box == last_) return;
            last_ = box;
            titles_.append(box->windowTitle());
            texts_.append(rendered(box->text(), box->textFormat()));
            box->buttons().front()->click();
        });
        timer_.start(5);
    }
    [[nodiscard]] const QStringList& titles() const { return titles_; }
    [[nodiscard]] const QStringList& texts() const { return texts_; }

private:
    QTimer timer_;
    QPointer<QMessageBox> last_;
    QStringList titles_;
    QStringList texts_;
};

class MainWindowSafety : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
    }
    void TearDown() override { qunsetenv(CATALOG_API_URL_ENV); }

    tollbeck::testing::FakeCatalogServer server{"folder_300.json", "place_196223.json"};
    tollbeck::testing::TempDir dir;
    fs::path batch = dir / "QRB250101-harbor";
};

TEST_F(MainWindowSafety, HostileNamesAreShownAsWrittenInEveryWidget) {
    using tollbeck::testing::copy_media_fixture;
    copy_media_fixture("tiff-rgb-lzw.tif",
                       batch / "media" / "F1-smith-house-OF300" / (HOSTILE + ".tif"));
    copy_media_fixture("tiff-rgb-lzw.tif", batch / "media" / HOSTILE / "a.tif");

    MainWindow window;
    window.resize(1400, 900);
    window.show();
    window.open_batch(QString::fromStdString(batch.string()));
    wait_idle(window);
    ASSERT_EQ(window.folder_pane().topLevelItemCount(), 2);

    const QString literal = QString::fromStdString(IMAGE_TAG);
    QStringList places;
    for (int row = 0; row < 2; ++row) {
        click_folder(window, row);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.thumbnail_pane().pending_pictures() == 0; },
                                    30000));
        for (const Shown& shown : shown_texts(window)) {
            if (!shown.text.contains(QStringLiteral("x.png"))) continue;
            places.append(shown.where);
            // The name's markup is on screen as characters, and its line feed as "\n".
            EXPECT_TRUE(shown.text.contains(literal))
                << shown.where.toStdString() << ": " << shown.text.toStdString();
            EXPECT_TRUE(shown.text.contains(QStringLiteral("<b>1<b>\\n<a href=x>y<a>")))
                << shown.where.toStdString() << ": " << shown.text.toStdString();
            EXPECT_FALSE(shown.text.contains(QLatin1Char('\n')))
                << shown.where.toStdString() << ": " << shown.text.toStdString();
        }
    }
    // The walk reached each place a name is shown: the folder list, the summary strip, the table
    // and its tooltips, the thumbnail captions.
    for (const char* place :
         {"tollbeck::gui::FolderPane cell", "QLabel", "tollbeck::gui::MediaTablePane cell",
          "tollbeck::gui::MediaTablePane cell tooltip"}) {
        EXPECT_TRUE(places.contains(QString::fromLatin1(place)))
            << place << " not among " << places.join(u',').toStdString();
    }
    EXPECT_TRUE(std::any_of(places.begin(), places.end(), [](const QString& where) {
        return where == QStringLiteral("thumbnail QLabel");
    })) << places.join(u',').toStdString();
}

TEST_F(MainWindowSafety, MessageBoxesShowTheLockFileAndTheCatalogAsWritten) {
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                          batch / "media" / "F1-smith-house-OF300" / "a.tif");
    MainWindow first;
    first.open_batch(QString::fromStdString(batch.string()));
    wait_idle(first);
    ASSERT_TRUE(first.batch_is_open());

    // The lock file names its holder; anyone may have written it.
    {
        std::ofstream lock(batch / "catalog" / "batch.lock", std::ios::trunc);
        lock << IMAGE_TAG << " 12\n";
    }
    {
        BoxWatcher boxes;
        MainWindow second;
        second.open_batch(QString::fromStdString(batch.string()));
        wait_idle(second);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.titles().empty(); }, 5000));
        EXPECT_EQ(boxes.titles().front(), QStringLiteral("Batch in Use"));
        EXPECT_TRUE(boxes.texts().front().contains(QString::fromStdString(IMAGE_TAG)))
            << boxes.texts().front().toStdString();
    }

    // The catalog's answer reaches the "Invalid Place ID" box through the place's status.
    server.catalog().send_count_text(196223, IMAGE_TAG);
    click_folder(first, 0);
    first.media_table().selectAll();
    BoxWatcher boxes;
    QTimer fill;
    QObject::connect(&fill, &QTimer::timeout, [&fill] {
        auto* dialog = qobject_cast<AssignDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        fill.stop();
        dialog->findChild<QLineEdit*>()->setText(QStringLiteral("196223"));
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    fill.start(5);
    window_action(first, "actionAssignMetadata")->trigger();
    wait_idle(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.titles().empty(); }, 5000));
    EXPECT_EQ(boxes.titles().front(), QStringLiteral("Invalid Place ID"));
    EXPECT_TRUE(boxes.texts().front().contains(QString::fromStdString(IMAGE_TAG)))
        << boxes.texts().front().toStdString();
}

// The database file at the batch's path is no longer the one the window opened.
TEST_F(MainWindowSafety, ADeletedOrReplacedDatabaseStopsTheNextOperationAndOffersToReopen) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& db) { fs::remove(db); }},
        {"replaced",
         [](const fs::path& db) {
             const fs::path copy = db.parent_path() / "copy.sqlite";
             fs::copy_file(db, copy);
             fs::rename(copy, db);
         }},
    };
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                          batch / "media" / "F1-smith-house-OF300" / "a.tif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MainWindow window;
        window.open_batch(QString::fromStdString(batch.string()));
        wait_idle(window);
        ASSERT_TRUE(window.batch_is_open());
        click_folder(window, 0);
        ASSERT_EQ(window.media_table().media_model().rowCount(), 1);

        c.change(batch / "catalog" / "batch_db.sqlite");
        window_action(window, "actionRescanFolder")->trigger();

        // Nothing was started against the unlinked file; the batch is closed and shown closed.
        EXPECT_FALSE(window.is_busy());
        EXPECT_FALSE(window.batch_is_open());
        EXPECT_EQ(window.media_table().media_model().rowCount(), 0);
        EXPECT_EQ(window.folder_pane().topLevelItemCount(), 0);
        EXPECT_FALSE(window_action(window, "actionRescanFolder")->isEnabled());
        EXPECT_TRUE(console_text(window).contains(QStringLiteral("was deleted or replaced")))
            << console_text(window).toStdString();
        QMessageBox* offer = window.reopen_offer();
        ASSERT_NE(offer, nullptr);
        EXPECT_EQ(offer->windowTitle(), QStringLiteral("Batch Database Gone"));

        QAbstractButton* reopen = nullptr;
        for (QAbstractButton* button : offer->buttons()) {
            if (button->text() == QStringLiteral("Re-open Batch")) reopen = button;
        }
        ASSERT_NE(reopen, nullptr);
        reopen->click();
        wait_idle(window);
        EXPECT_TRUE(window.batch_is_open());
        ASSERT_EQ(window.folder_pane().topLevelItemCount(), 1);
        click_folder(window, 0);
        EXPECT_EQ(window.media_table().media_model().rowCount(), 1);
    }
}

}  // namespace
}  // namespace tollbeck::gui
