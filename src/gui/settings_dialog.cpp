/*
 * Reads and writes the catalog and screening settings in an INI file at settings_file_path, and
 * offers a dialog to edit the catalog address and time-out. read_catalog_settings keeps a stored
 * time-out only when it lies within the allowed range. effective_catalog_settings feeds the stored
 * values to resolve_catalog_settings. The dialog refuses OK for a malformed address. It can also
 * test an address on a QThread of its own and shows the outcome in a coloured plain-text label
 * once that thread has finished.
 */
#include "gui/settings_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/catalog/validator.h"
#include "gui/plain_text.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

namespace {
constexpr int SETTINGS_MIN_WIDTH = 460;

QString key(const char* name) { return QString::fromLatin1(name); }
}  // namespace

std::unique_ptr<QSettings> open_user_settings() {
    return std::make_unique<QSettings>(path_to_qstring(settings_file_path()), QSettings::IniFormat);
}

StoredCatalogSettings read_catalog_settings(QSettings& settings) {
    StoredCatalogSettings values;
    // Trimmed, so an address of spaces reads as empty.
    values.api_url = settings.value(key(SETTINGS_CATALOG_URL_KEY)).toString().trimmed();
    bool ok = false;
    const int seconds = settings.value(key(SETTINGS_CATALOG_TIMEOUT_KEY)).toInt(&ok);
    // A value that is not a number or lies out of range leaves timeout_seconds as
    // StoredCatalogSettings starts it.
    if (ok && seconds >= CATALOG_TIMEOUT_MIN_SECONDS && seconds <= CATALOG_TIMEOUT_MAX_SECONDS) {
        values.timeout_seconds = seconds;
    }
    return values;
}

void write_catalog_settings(QSettings& settings, const StoredCatalogSettings& values) {
    const QString url = values.api_url.trimmed();
    // An empty address removes the key, so no empty address is ever stored.
    if (url.isEmpty()) {
        settings.remove(key(SETTINGS_CATALOG_URL_KEY));
    } else {
        settings.setValue(key(SETTINGS_CATALOG_URL_KEY), url);
    }
    settings.setValue(key(SETTINGS_CATALOG_TIMEOUT_KEY), values.timeout_seconds);
    // sync writes the file at once, instead of whenever the QSettings object is destroyed.
    settings.sync();
}

CatalogSettings effective_catalog_settings(QSettings& settings) {
    const StoredCatalogSettings stored = read_catalog_settings(settings);
    // The time-out is always passed on. The address is passed only when one is stored, so an empty
    // one leaves it to resolve_catalog_settings.
    SettingsValues values{{SETTINGS_CATALOG_TIMEOUT_KEY, std::to_string(stored.timeout_seconds)}};
    if (!stored.api_url.isEmpty()) values[SETTINGS_CATALOG_URL_KEY] = to_utf8(stored.api_url);
    return resolve_catalog_settings(values);
}

unsigned screening_threads_setting(QSettings& settings) {
    const QVariant value = settings.value(key(SETTINGS_SCREENING_THREADS_KEY));
    // No stored value gives 0; any other value is handed to resolve_screening_threads as text.
    if (!value.isValid()) return 0;
    return resolve_screening_threads({{SETTINGS_SCREENING_THREADS_KEY, to_utf8(value.toString())}});
}

QString catalog_url_problem(const QString& url) {
    const QString text = url.trimmed();
    if (text.isEmpty()) return {};
    const QUrl parsed(text, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return SettingsDialog::tr(
            "The catalog address must be an http:// or https:// URL, such as "
            "https://catalog.example.org/api.");
    }
    if (parsed.host().isEmpty()) return SettingsDialog::tr("The catalog address names no host.");
    return {};
}

SettingsDialog::SettingsDialog(const StoredCatalogSettings& current, QWidget* parent)
    : QDialog(parent),
      url_edit_(new QLineEdit(this)),
      timeout_spin_(new QSpinBox(this)),
      test_button_(new QPushButton(tr("&Test"), this)),
      verdict_label_(new QLabel(this)) {
    setWindowTitle(tr("Settings"));
    setMinimumWidth(SETTINGS_MIN_WIDTH);
    auto* form = new QFormLayout(this);

    url_edit_->setText(current.api_url);
    // The placeholder is the address resolved from empty settings; test_catalog also tests it when
    // the field is empty.
    url_edit_->setPlaceholderText(to_qstring(resolve_catalog_settings({}).api_url));
    form->addRow(tr("Catalog API base URL:"), url_edit_);

    timeout_spin_->setRange(CATALOG_TIMEOUT_MIN_SECONDS, CATALOG_TIMEOUT_MAX_SECONDS);
    timeout_spin_->setSuffix(tr(" s"));
    timeout_spin_->setValue(current.timeout_seconds);
    form->addRow(tr("Request time-out:"), timeout_spin_);

    // The operator must not wonder why a changed address has no effect.
    if (const char* env = std::getenv(CATALOG_API_URL_ENV); env != nullptr && *env != '\0') {
        auto* note =
            new QLabel(tr("%1 is set and overrides this address: %2")
                           .arg(QString::fromLatin1(CATALOG_API_URL_ENV), QString::fromUtf8(env)),
                       this);
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("color: #777;"));
        form->addRow(QString(), note);
    }
    auto* path = new QLabel(tr("Stored in %1").arg(path_to_qstring(settings_file_path())), this);
    path->setTextFormat(Qt::PlainText);
    path->setWordWrap(true);
    path->setStyleSheet(QStringLiteral("color: #777;"));
    form->addRow(QString(), path);

    // The catalog's answers and the address typed are shown as written.
    verdict_label_->setTextFormat(Qt::PlainText);
    verdict_label_->setWordWrap(true);
    verdict_label_->setObjectName(QStringLiteral("verdict"));
    form->addRow(QString(), verdict_label_);
    // Editing the address clears a verdict that belonged to the old text.
    connect(url_edit_, &QLineEdit::textEdited, verdict_label_, &QLabel::clear);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // ActionRole: Test does not close the dialog.
    buttons->addButton(test_button_, QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(test_button_, &QPushButton::clicked, this, &SettingsDialog::test_catalog);
    form->addRow(buttons);
}

// A test still running is waited for and deleted here, since the finished handler that would
// release it is tied to this dialog.
SettingsDialog::~SettingsDialog() {
    // The test holds nothing of the dialog; it ends within the time-out.
    if (test_ != nullptr) {
        test_->wait();
        delete test_;
    }
}

void SettingsDialog::show_verdict(const QString& text, bool good) {
    verdict_label_->setStyleSheet(good ? QStringLiteral("color: #2d8a2d;")
                                       : QStringLiteral("color: #cc0000;"));
    verdict_label_->setText(text);
}

void SettingsDialog::accept() {
    // OK keeps the dialog open while the address is malformed; an empty address passes.
    if (const QString problem = catalog_url_problem(url_edit_->text()); !problem.isEmpty()) {
        show_verdict(problem, false);
        url_edit_->setFocus();
        return;
    }
    QDialog::accept();
}

void SettingsDialog::test_catalog() {
    // Only one test at a time: test_ stays set until the finished handler runs.
    if (test_ != nullptr) return;
    QString url = url_edit_->text().trimmed();
    if (url.isEmpty()) url = url_edit_->placeholderText();
    if (const QString problem = catalog_url_problem(url); !problem.isEmpty()) {
        show_verdict(problem, false);
        return;
    }
    show_verdict(tr("Asking the catalog\u2026"), true);
    test_button_->setEnabled(false);
    const auto timeout = std::chrono::seconds(timeout_spin_->value());
    // The thread writes this pair and the finished handler reads it. Shared ownership keeps it
    // alive for whichever of them ends last.
    auto answer = std::make_shared<std::pair<std::string, bool>>();
    // Any answer of the catalog's own, "not found" included, shows that it is there.
    test_ = QThread::create([url = to_utf8(url), timeout, answer] {
        QUARNValidator client(url, timeout);
        // Asks about folder 0. The catalog counts as answering unless the call was unreachable or
        // the status starts with "ERROR".
        const auto [status, title] = client.validate_folder(0);
        answer->first = status;
        answer->second = !client.last_call_unreachable() && !status.starts_with("ERROR");
    });
    // Runs on the dialog's thread, since this is the context. It resets test_ and re-enables Test,
    // so a new test can start.
    connect(test_, &QThread::finished, this, [this, answer] {
        test_->deleteLater();
        test_ = nullptr;
        test_button_->setEnabled(true);
        show_verdict(
            answer->second
                ? tr("The catalog answered.")
                : tr("The catalog did not answer: %1").arg(shown_text(to_qstring(answer->first))),
            answer->second);
    });
    test_->start();
}

StoredCatalogSettings SettingsDialog::values() const {
    // The spin box's range already keeps the time-out within bounds, so only the address needs
    // trimming.
    return {url_edit_->text().trimmed(), timeout_spin_->value()};
}

}  // namespace tollbeck::gui
