#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QString>

// A combo box whose closed face shows the current entry shortened in the middle when the entry
// is wider than the box ("COM97 (/dev/serial/…-port0)"), so that both the port number and the
// end of the path stay visible. The drop-down list and the tip show every entry whole.
class CMiddleElidedComboBox final : public QComboBox {
    Q_OBJECT

  public:
    explicit CMiddleElidedComboBox(QWidget* parent = nullptr);

    // The text the closed box shows for its current entry.
    QString ShownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void ShowFullTextAsTip();
};

// A read-only line holding a whole path, showing its end (the file name) when the path is wider
// than the box; the whole path is also the tip and the accessible description.
class CPathEdit final : public QLineEdit {
    Q_OBJECT

  public:
    explicit CPathEdit(QWidget* parent = nullptr);

    void SetPath(const QString& path);
    const QString& Path() const { return m_path; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void ShowEnd();

    QString m_path;
};
