// The built-in translation tables and their lookup with English fallback.
#include "ui/text_tables.h"

#include "framework/text.h"

#include <memory>
#include <utility>

namespace korvalume {

namespace {

// Holds the translations of the user-visible texts and finds one by key for the language in use.
// The tables live in a single object that Instance builds on first use and Release destroys; its
// constructor fills in all languages, so a lookup needs no loading step. SetLanguage merely stores
// a code, and Lookup resolves it on each call, falling back to English and finally to the key
// itself. LocalizedText is the short way in for callers.
std::unique_ptr<TextTables>& InstanceSlot() {
  static std::unique_ptr<TextTables> instance;
  return instance;
}

}  // namespace

TextTables& TextTables::Instance() {
  auto& slot = InstanceSlot();
  // After a Release this builds a fresh object, so the tables are filled again and the language
  // has to be set again.
  if (!slot) slot.reset(new TextTables());
  return *slot;
}

// References obtained from Instance earlier are invalid after this. Texts returned by Lookup are
// copies and stay usable. Calling it with no instance present does nothing.
void TextTables::Release() { InstanceSlot().reset(); }

// The code is not checked here: one without a table makes Lookup use the English texts. It is
// copied, so the caller's characters need not outlive the call.
void TextTables::SetLanguage(std::string_view code) { current_ = std::string(code); }

void TextTables::AddLanguage(const char* code, KeyMap map) {
  // The first table built for a code stays, as does the first text of a key.
  languages_.emplace(code, std::move(map));
}

// Tries the current language, then English, then the key. With "fr" set, "play" gives "Jouer",
// "quib check" has no French entry and gives "Checking for scene update", and an unknown key "abc"
// comes back as "abc". A caller therefore gets something to show for any key that is not empty.
std::u16string TextTables::Lookup(std::string_view key) const {
  const KeyMap* english = nullptr;
  if (auto it = languages_.find("en"); it != languages_.end()) english = &it->second;
  // English is the starting choice and is replaced only when the current code has a table, so an
  // unknown code needs no special case.
  const KeyMap* map = english;
  if (auto it = languages_.find(current_); it != languages_.end()) map = &it->second;

  std::u16string result;
  if (map) {
    if (auto it = map->find(key); it != map->end()) {
      result = it->second;
    } else if (map != english && english) {
      // Reached only when another language's table lacks the key; with English current, a second
      // search of the same table would find nothing new.
      if (auto en = english->find(key); en != english->end()) result = en->second;
    }
  }
  // Also catches an entry whose text is empty: it counts as found above, so English is not tried
  // for it and the key is shown. The key is copied into a string first because LatinToWide gets a
  // C string and a view need not end in a zero.
  if (result.empty()) result = LatinToWide(std::string(key).c_str());
  return result;
}

// Builds the tables if this is the first use, so it can be called before any language is set.
std::u16string LocalizedText(std::string_view key) { return TextTables::Instance().Lookup(key); }

// A KeyMap built from an initializer list keeps the first of two equal keys, as the
// tables require.
TextTables::TextTables() {
  AddLanguage("en", {
                        {"checking version...", u"Checking Version"},
                        {"new updater", u"New Updater"},
                        {"play", u"Play"},
                        {"error", u"Error"},
                        {"failed temp file", u"A temporary file could not be created."},
                        {"failed updater", u"Updating the Updater failed."},
                        {"packets", u"Please wait, the update is progressing...\nPackets"},
                        {"skip", u"Skip"},
                        {"no connection", u"No Connection"},
                        {"fail down updater", u"Could not download the new Updater."},
                        {"fail file update", u"The file could not be updated."},
                        {"no disk space", u"There is not enough disk space for the update."},
                        {"no data", u"No data received."},
                        {"remain", u"Remaining"},
                        {"mac write error",
                         u"Write error! You probably have insufficient rights in the currently chosen "
                         u"directory. Please move the game to a different location."},
                        {"write error",
                         u"Write error! You probably have insufficient rights in the currently chosen "
                         u"directory. Please change the rights or install the game to a different location."},
                        {"wrong paket hash", u"Wrong paket hash."},
                        {"quib check", u"Checking for scene update"},
                        {"quib download", u"Downloading scene update"},
                    });
  AddLanguage("de", {
                        {"checking version...", u"Überprüfe Version"},
                        {"new updater", u"Neuer Updater"},
                        {"play", u"Spielen"},
                        {"error", u"Fehler"},
                        {"failed temp file", u"Die Datei konnte nicht angelegt werden."},
                        {"failed updater", u"Fehler beim Erneuern des Updaters."},
                        {"packets", u"Bitte warten, das Update wird ausgeführt...\nPakete"},
                        {"skip", u"Überspringen"},
                        {"no connection", u"Keine Verbindung"},
                        {"fail down updater", u"Updater konnte nicht heruntergeladen werden."},
                        {"fail file update", u"Die Datei konnte nicht erneuert werden."},
                        {"no disk space", u"Für das Update ist nicht genug Speicherplatz frei."},
                        {"no data", u"Es wurden keine gültigen Daten empfangen."},
                        {"remain", u"Restzeit"},
                        {"mac write error",
                         u"Schreibfehler! Wahrscheinlich haben Sie nicht die notwendigen Schreibrechte in "
                         u"diesem Verzeichnis. Bitte verschieben Sie das Spiel in einen anderen Ordner."},
                        {"write error",
                         u"Schreibfehler! Wahrscheinlich haben Sie nicht die notwendigen Schreibrechte in "
                         u"diesem Verzeichnis. Bitte ändern Sie die Rechte oder installieren Sie das Spiel "
                         u"in einen anderen Ordner."},
                        {"wrong paket hash", u"Falscher Paket Hash."},
                        {"quib check", u"Überprüfe Szene"},
                        {"quib download", u"Übertrage Szenen-Update"},
                    });
  AddLanguage("fr", {
                        {"checking version...", u"Comparaison de versions"},
                        {"new updater", u"Nouvel Updater"},
                        {"play", u"Jouer"},
                        {"error", u"Une erreur est survenue."},
                        {"failed temp file", u"Erreur lors de l'élimination du fichier temporaire."},
                        {"failed updater", u"Erreur lors du renouvellement de l'Updater."},
                        {"packets", u"Please wait, the update is progressing...\nPaquets"},
                        {"skip", u"Interrompre"},
                        {"no connection", u"Aucune connexion n'a pu être établie avec le serveur."},
                        {"fail down updater", u"Erreur lors du téléchargement du nouvel Updater."},
                        {"fail file update", u"Le fichier n'a pas pu être renouvelé."},
                        {"no disk space", u"Il n'y a pas assez d'espace disque pour la mise à jour."},
                        {"no data", u"Aucune donnée n'a été reçue."},
                        {"remain", u"rem."},
                    });
  AddLanguage("rm", {
                        {"checking version...", u"Cumparegliar versiun"},
                        {"new updater", u"Nov Updater"},
                        {"play", u"Giugar"},
                        {"error", u"Errur"},
                        {"failed temp file", u"Errur en connex cun l'allontanaziun da datoteca Temprär."},
                        {"failed updater", u"Errur en connex cun la restauraziun dad Updaters."},
                        {"packets", u"Please wait, the update is progressing...\nPachets"},
                        {"skip", u"Interrumper"},
                        {"no connection", u"Betg pussaivel da crear collliaziun cun il Server."},
                        {"fail down updater", u"Errur en connex cun download dal nov Updaters."},
                        {"fail file update", u"Errur cun actualisar la datoteca."},
                        {"no disk space", u"I na ha betg avunda plazza sin il disc per l'actualisaziun."},
                        {"no data", u"Naginas datas."},
                        {"remain", u"rem."},
                    });
  AddLanguage("no", {
                        {"checking version...", u"Sjekker versjon"},
                        {"new updater", u"Ny Oppdaterer"},
                        {"play", u"Spill"},
                        {"error", u"Feil"},
                        {"failed temp file", u"En midlertidig fil kunne ikke lages."},
                        {"failed updater", u"Oppdatering av Oppdatereren feilet."},
                        {"packets", u"Please wait, the update is progressing...\nPakker"},
                        {"skip", u"Hopp over"},
                        {"no connection", u"Ingen tilkobling"},
                        {"fail down updater", u"Kunne ikke laste ned den nye Oppdateringen."},
                        {"fail file update", u"Filen kunne ikke oppdateres."},
                        {"no disk space", u"Det er ikke nok diskplass til oppdateringen."},
                        {"no data", u"Mottok ikke noe data."},
                        {"remain", u"Gjenstår"},
                    });
  AddLanguage("es", {
                        {"checking version...", u"Verificando versión"},
                        {"new updater", u"Nuevo actualizador"},
                        {"play", u"Iniciar"},
                        {"error", u"Error"},
                        {"failed temp file", u"Error al crear archivo temporal."},
                        {"failed updater", u"Error al actualizar el actualizador."},
                        {"packets", u"Please wait, the update is progressing...\nPaquetes"},
                        {"skip", u"Saltar"},
                        {"no connection", u"No hay conexión"},
                        {"fail down updater", u"Error al descargar el actualizador."},
                        {"fail file update", u"Error al actualizar el archivo."},
                        {"no disk space", u"No hay suficiente espacio en disco para la actualización."},
                        {"no data", u"No se han recibido datos."},
                        {"remain", u"Tiempo restante"},
                    });
}

}  // namespace korvalume
