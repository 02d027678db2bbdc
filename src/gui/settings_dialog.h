// The user's settings: the catalog API base URL and the request time-out, kept with QSettings in
// the file that the command-line tools read too (`~/.config/Tollbeck/Tollbeck.conf`), and the
// dialog that edits them. Window thread only.
#pragma once

#include <QDialog>
#include <QSettings>
#include <QString>
#include <memory>

#include "core/catalog_settings.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QThread;

namespace tollbeck::gui {

// QSettings on the settings file, in INI format, at the path the core computes, so that the
// window and the command-line tools can never look in two places.
[[nodiscard]] std::unique_ptr<QSettings> open_user_settings();

// What the file holds, as stored: the address (empty when none is stored) and the time-out.
struct StoredCatalogSettings {
    QString api_url;
    int timeout_seconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(CATALOG_DEFAULT_TIMEOUT).count());
};
[[nodiscard]] StoredCatalogSettings read_catalog_settings(QSettings& settings);
void write_catalog_settings(QSettings& settings, const StoredCatalogSettings& values);

// The settings in effect: the file's values under the environment's override, resolved by the
// same rule as the command line's.
[[nodiscard]] CatalogSettings effective_catalog_settings(QSettings& settings);
// The screening threads the settings ask for (0: one per core), as the command line reads them.
[[nodiscard]] unsigned screening_threads_setting(QSettings& settings);

// Why a typed catalog address cannot be used ("" when it can): it must be an http or https URL
// with a host. An empty address stands for the built-in one and is fine.
[[nodiscard]] QString catalog_url_problem(const QString& url);

// Edits the stored catalog address and time-out. An empty address means the built-in one. OK
// keeps the dialog open while the address cannot be used; Test asks the catalog, on a thread of
// its own, whether it answers there.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(const StoredCatalogSettings& current, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    [[nodiscard]] StoredCatalogSettings values() const;
    [[nodiscard]] QLineEdit& url_edit() const { return *url_edit_; }
    [[nodiscard]] QSpinBox& timeout_spin() const { return *timeout_spin_; }
    [[nodiscard]] QPushButton& test_button() const { return *test_button_; }
    // What the check of the address or the last test found; empty while there is nothing to say.
    [[nodiscard]] QLabel& verdict_label() const { return *verdict_label_; }
    // A test is under way.
    [[nodiscard]] bool is_testing() const { return test_ != nullptr; }

    void accept() override;

private:
    void test_catalog();
    void show_verdict(const QString& text, bool good);

    QLineEdit* url_edit_;
    QSpinBox* timeout_spin_;
    QPushButton* test_button_;
    QLabel* verdict_label_;
    QThread* test_ = nullptr;
};

}  // namespace tollbeck::gui
