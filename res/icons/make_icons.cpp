// Renders the application icon (the same drawing as velkor-gui.svg) at the sizes the desktop
// and the window use, and the 280 x 110 logos of the main windows (Linux, Windows). Run once
// after a change of the artwork; the PNGs are kept in the tree so that no build needs an SVG
// renderer.
//
//   make_icons OUTPUT_DIR

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// Draws the icon into a 256 x 256 coordinate space.
void DrawIcon(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor("#7d8894"), 2));
    painter.setBrush(QColor("#b8c2cc"));
    for (int i = 0; i < 5; ++i) {
        const int along = 66 + 28 * i;
        painter.drawRoundedRect(QRectF(20, along, 30, 14), 3, 3);
        painter.drawRoundedRect(QRectF(206, along, 30, 14), 3, 3);
        painter.drawRoundedRect(QRectF(along, 20, 14, 30), 3, 3);
        painter.drawRoundedRect(QRectF(along, 206, 14, 30), 3, 3);
    }
    painter.setPen(QPen(QColor("#16202f"), 4));
    painter.setBrush(QColor("#2b3a55"));
    painter.drawRoundedRect(QRectF(44, 44, 168, 168), 18, 18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#4a5d80"));
    painter.drawEllipse(QPointF(66, 66), 7, 7);

    QPainterPath arrow;
    arrow.moveTo(114, 70);
    arrow.lineTo(142, 70);
    arrow.lineTo(142, 122);
    arrow.lineTo(174, 122);
    arrow.lineTo(128, 170);
    arrow.lineTo(82, 122);
    arrow.lineTo(114, 122);
    arrow.closeSubpath();
    painter.setPen(QPen(QColor("#1f7a40"), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(QColor("#3cc36b"));
    painter.drawPath(arrow);

    painter.setPen(QPen(QColor("#a8741a"), 3));
    painter.setBrush(QColor("#f2b134"));
    painter.drawRoundedRect(QRectF(80, 180, 96, 14), 4, 4);
}

QImage RenderIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(size / 256.0, size / 256.0);
    DrawIcon(painter);
    return image;
}

// `system`: the last word of the subtitle, the system the logo's window runs on.
QImage RenderLogo(const QString& system) {
    QImage image(280, 110, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient background(0, 0, 0, 110);
    background.setColorAt(0, QColor("#f4f7fb"));
    background.setColorAt(1, QColor("#d5deea"));
    painter.fillRect(image.rect(), background);

    painter.save();
    painter.translate(10, 13);
    painter.scale(84 / 256.0, 84 / 256.0);
    DrawIcon(painter);
    painter.restore();

    QFont title("DejaVu Sans");
    title.setPixelSize(34);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(QColor("#2b3a55"));
    painter.drawText(QRect(104, 18, 170, 42), Qt::AlignLeft | Qt::AlignVCenter, "Velkor");

    QFont subtitle("DejaVu Sans");
    subtitle.setPixelSize(12);
    painter.setFont(subtitle);
    painter.setPen(QColor("#45546e"));
    painter.drawText(QRect(106, 60, 170, 18), Qt::AlignLeft | Qt::AlignVCenter, "QZ417 Firmware");
    painter.drawText(QRect(106, 76, 170, 18), Qt::AlignLeft | Qt::AlignVCenter,
                     "Manager for " + system);

    painter.setPen(QPen(QColor("#3cc36b"), 3));
    painter.drawLine(106, 58, 262, 58);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (int size : {16, 24, 32, 48, 256}) {
        const QString dir = QString("hicolor/%1x%1/apps").arg(size);
        out.mkpath(dir);
        const QString path = out.filePath(dir + "/velkor-gui.png");
        if (!RenderIcon(size).save(path)) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    // The Qt window's logo, and the Windows window's.
    for (const auto& [file, system] :
         {std::pair{"velkor-logo.png", "Linux"}, std::pair{"velkor-logo-windows.png", "Windows"}}) {
        const QString logo = out.filePath(file);
        if (!RenderLogo(system).save(logo)) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(logo));
            return 1;
        }
    }
    return 0;
}
