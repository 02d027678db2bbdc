/*
 * Shows one folder in a fixed-height strip: a row of plain-text labels for the name, name
 * readiness, media readiness and note, with a word-wrapped warnings line below it. clear() resets
 * the labels to dashes. The optional overload fills the labels from the record, using the colours
 * and styles from status_colors. The path overload does that first and then builds warnings from
 * the note text and from leftover temporary files on disk. The constructor ends with clear(), so
 * the pane starts empty.
 */
#include "gui/folder_info_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <string>

#include "core/fs_util.h"
#include "core/services/scanning.h"
#include "gui/plain_text.h"
#include "gui/qt_convert.h"
#include "gui/status_colors.h"

namespace tollbeck::gui {

namespace {

constexpr int GROUP_GAP = 12;
const QString DASH = QStringLiteral("\u2014");

// Each value label gets its object name here, so style sheets and tests can find it.
QLabel* value_label(const QString& object_name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    // Folder names and notes come from disk: a name holding "<b>" is shown as it is written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

FolderInfoPane::FolderInfoPane(QWidget* parent)
    : QFrame(parent),
      name_label_(value_label(QStringLiteral("folderName"), this)),
      name_status_label_(value_label(QStringLiteral("nameStatus"), this)),
      media_status_label_(value_label(QStringLiteral("mediaStatus"), this)),
      note_label_(value_label(QStringLiteral("folderNote"), this)),
      warnings_label_(value_label(QStringLiteral("folderWarnings"), this)) {
    setFrameShape(QFrame::StyledPanel);
    // The fixed vertical policy keeps the strip at its layout height while the splitter around it
    // is resized.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto* lines = new QVBoxLayout(this);
    lines->setContentsMargins(8, 2, 8, 2);
    lines->setSpacing(0);
    auto* row = new QHBoxLayout;
    lines->addLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new QLabel(tr("Folder:"), this));
    row->addWidget(name_label_);
    row->addSpacing(GROUP_GAP);
    row->addWidget(new QLabel(tr("Name:"), this));
    row->addWidget(name_status_label_);
    row->addSpacing(GROUP_GAP);
    row->addWidget(new QLabel(tr("Media:"), this));
    row->addWidget(media_status_label_);
    row->addSpacing(GROUP_GAP);
    row->addWidget(new QLabel(tr("Note:"), this));
    note_label_->setStyleSheet(QStringLiteral("color: #555555;"));
    // Stretch 1 gives the note all width left over by the other groups.
    row->addWidget(note_label_, 1);
    warnings_label_->setStyleSheet(QStringLiteral("color: #cc6600;"));
    warnings_label_->setWordWrap(true);
    // The warnings go on their own line under the row, so a long warning wraps there instead of
    // widening the row.
    lines->addWidget(warnings_label_);

    // Without this, the value labels would start empty and the warnings label visible.
    clear();
}

void FolderInfoPane::clear() {
    name_label_->setText(DASH);
    name_label_->setStyleSheet(QStringLiteral("font-weight: bold; color: #888888;"));
    name_status_label_->setText(DASH);
    // An empty style sheet removes any style that status_style gave to this label for an earlier
    // folder.
    name_status_label_->setStyleSheet(QString());
    media_status_label_->setText(DASH);
    media_status_label_->setStyleSheet(QString());
    note_label_->clear();
    warnings_label_->clear();
    warnings_label_->hide();
}

QString FolderInfoPane::warnings() const { return warnings_label_->text(); }

void FolderInfoPane::show_folder(const Folder& folder, const std::filesystem::path& folder_path) {
    // The optional overload fills the labels but does not touch the warnings label, so the
    // warnings are set here afterwards and replace those of the previous folder.
    show_folder(std::optional<Folder>(folder));
    QStringList warnings;
    // The duplicate warning depends on the scan having written DUPLICATE_ITEM_SET_NOTE into the
    // note; it is found anywhere in the note text.
    if (folder.notes && folder.notes->find(DUPLICATE_ITEM_SET_NOTE) != std::string::npos) {
        warnings.append(
            tr("\u26a0 Another folder names the same item set: this one was not scanned. Rename "
               "one of them."));
    }
    // With no OS folder name, folder_path is the media folder itself, so the disk is not searched
    // and leftovers stay 0.
    const bool on_disk = folder.os_folder_name && !folder.os_folder_name->empty();
    // Both places are counted and summed: 2 files in the folder and 1 in `repaired` give "3
    // temporary file(s)".
    const std::size_t leftovers = on_disk ? hidden_temps_in(folder_path).size() +
                                                hidden_temps_in(folder_path / "repaired").size()
                                          : 0;
    if (leftovers > 0) {
        warnings.append(tr("\u26a0 %1 temporary file(s) of an interrupted rewrite left in the "
                           "folder (see the console).")
                            .arg(leftovers));
    }
    // The warnings are joined by line feeds, and the label is hidden when there are none, so the
    // strip does not grow an empty line.
    warnings_label_->setText(warnings.join(QLatin1Char('\n')));
    warnings_label_->setVisible(!warnings.isEmpty());
}

void FolderInfoPane::show_folder(const std::optional<Folder>& folder) {
    if (!folder) {
        clear();
        return;
    }
    // The name falls back in order: OS folder name, then quarn folder name, then a dash.
    QString name = to_qstring(folder->os_folder_name);
    if (name.isEmpty()) name = to_qstring(folder->quarn_folder_name);
    if (name.isEmpty()) name = DASH;
    name_label_->setText(shown_text(name));
    // The name's colour comes from both readiness values together.
    name_label_->setStyleSheet(
        QStringLiteral("font-weight: bold; color: %1;")
            .arg(folder_color(folder->name_ready, folder->media_ready).name()));

    name_status_label_->setText(status_text(folder->name_ready));
    name_status_label_->setStyleSheet(status_style(folder->name_ready));
    media_status_label_->setText(status_text(folder->media_ready));
    media_status_label_->setStyleSheet(status_style(folder->media_ready));

    note_label_->setText(shown_text(to_qstring(folder->notes)));
}

}  // namespace tollbeck::gui
