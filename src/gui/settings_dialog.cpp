#include "gui/settings_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <cstdlib>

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
    values.api_url = settings.value(key(SETTINGS_CATALOG_URL_KEY)).toString().trimmed();
    bool ok = false;
    const int seconds = settings.value(key(SETTINGS_CATALOG_TIMEOUT_KEY)).toInt(&ok);
    if (ok && seconds >= CATALOG_TIMEOUT_MIN_SECONDS && seconds <= CATALOG_TIMEOUT_MAX_SECONDS) {
        values.timeout_seconds = seconds;
    }
    return values;
}

void write_catalog_settings(QSettings& settings, const StoredCatalogSettings& values) {
    const QString url = values.api_url.trimmed();
    if (url.isEmpty()) {
        settings.remove(key(SETTINGS_CATALOG_URL_KEY));
    } else {
        settings.setValue(key(SETTINGS_CATALOG_URL_KEY), url);
    }
    settings.setValue(key(SETTINGS_CATALOG_TIMEOUT_KEY), values.timeout_seconds);
    settings.sync();
}

CatalogSettings effective_catalog_settings(QSettings& settings) {
    const StoredCatalogSettings stored = read_catalog_settings(settings);
    SettingsValues values{{SETTINGS_CATALOG_TIMEOUT_KEY, std::to_string(stored.timeout_seconds)}};
    if (!stored.api_url.isEmpty()) values[SETTINGS_CATALOG_URL_KEY] = to_utf8(stored.api_url);
    return resolve_catalog_settings(values);
}

unsigned screening_threads_setting(QSettings& settings) {
    const QVariant value = settings.value(key(SETTINGS_SCREENING_THREADS_KEY));
    if (!value.isValid()) return 0;
    return resolve_screening_threads({{SETTINGS_SCREENING_THREADS_KEY, to_utf8(value.toString())}});
}

SettingsDialog::SettingsDialog(const StoredCatalogSettings& current, QWidget* parent)
    : QDialog(parent), url_edit_(new QLineEdit(this)), timeout_spin_(new QSpinBox(this)) {
    setWindowTitle(QStringLiteral("Settings"));
    setMinimumWidth(SETTINGS_MIN_WIDTH);
    auto* form = new QFormLayout(this);

    url_edit_->setText(current.api_url);
    url_edit_->setPlaceholderText(to_qstring(resolve_catalog_settings({}).api_url));
    form->addRow(QStringLiteral("Catalog API base URL:"), url_edit_);

    timeout_spin_->setRange(CATALOG_TIMEOUT_MIN_SECONDS, CATALOG_TIMEOUT_MAX_SECONDS);
    timeout_spin_->setSuffix(QStringLiteral(" s"));
    timeout_spin_->setValue(current.timeout_seconds);
    form->addRow(QStringLiteral("Request time-out:"), timeout_spin_);

    // The operator must not wonder why a changed address has no effect.
    if (const char* env = std::getenv(CATALOG_API_URL_ENV); env != nullptr && *env != '\0') {
        auto* note =
            new QLabel(QStringLiteral("%1 is set and overrides this address: %2")
                           .arg(QString::fromLatin1(CATALOG_API_URL_ENV), QString::fromUtf8(env)),
                       this);
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("color: #777;"));
        form->addRow(QString(), note);
    }
    auto* path =
        new QLabel(QStringLiteral("Stored in %1").arg(path_to_qstring(settings_file_path())), this);
    path->setTextFormat(Qt::PlainText);
    path->setWordWrap(true);
    path->setStyleSheet(QStringLiteral("color: #777;"));
    form->addRow(QString(), path);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

StoredCatalogSettings SettingsDialog::values() const {
    return {url_edit_->text().trimmed(), timeout_spin_->value()};
}

}  // namespace tollbeck::gui
