// One running desktop instance: the first owns the application's name on the session bus and
// serves org.freedesktop.Application; a later start hands its files over and exits.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace lobbit::ui {

inline constexpr const char* kAppId = "org.lobbit.Lobbit";
inline constexpr const char* kAppPath = "/org/lobbit/Lobbit";

class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
  public:
    ApplicationAdaptor(QObject* parent, std::function<void()> onActivate,
                       std::function<void(const QList<QUrl>&)> onOpen);

  public Q_SLOTS:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData);

  private:
    std::function<void()> onActivate_;
    std::function<void(const QList<QUrl>&)> onOpen_;
};

// Another instance owns the application's name on the session bus.
bool instanceRunning();

// Asks a running instance to open `urls` (or only to show itself when empty); false when
// none runs or it does not answer.
bool handOver(const QList<QUrl>& urls);

// Takes the name; false when another instance holds it.
bool claimName(QObject* owner, std::function<void()> onActivate,
               std::function<void(const QList<QUrl>&)> onOpen);

}  // namespace lobbit::ui
