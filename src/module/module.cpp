// The module body: host libraries, logger, settings and tables, the Supervisor token, and the
// API in the order of the index below. Importing starts no thread, opens no connection and
// writes no file.
#include "host/call.h"
#include "module/registry.h"

#include <map>
#include <string>

namespace nb = nanobind;

namespace kovrel::module {

namespace {

const char *const kDoc =
    "Shared TV control module \xe2\x80\x94 JointSpace, UPnP, ADB, Home Assistant, throttle.\n"
    "\n"
    "Consolidates the TV, ADB and Home Assistant control functions used by the host programs:\n"
    "JointSpace keys, power and ambilight, UPnP volume and mute, adb app control and playback\n"
    "state, Home Assistant switches and the speaker, the traffic-control throttle, TV discovery\n"
    "and the YouTube Lounge client. Settings are module attributes, read when a call runs.\n"
    "\n"
    "Example:\n"
    "    import kovrel as kovrel_hub\n"
    "    kovrel_hub.js_key(\"Pause\")\n"
    "    vol = kovrel_hub.get_volume()\n";

// The JointSpace key is paired with one TV; none is built in, a host assigns it.
const char *const kDefaultTvIp = "192.168.1.100";
const char *const kSupervisorEnvironment = "/data/.ssh/environment";
const char *const kTokenPrefix = "SUPERVISOR_TOKEN=";

const char *const kEnvelope =
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<s:Body>{body}</s:Body></s:Envelope>";

const char *const kAppNames[][2] = {
    {"com.google.android.youtube.tv", "YouTube"},
    {"com.netflix.ninja", "Netflix"},
    {"com.amazon.amazonvideo.livingroom", "Prime Video"},
    {"org.droidtv.channels", "Live TV"},
    {"org.droidtv.playtv", "Live TV"},
    {"org.droidtv.contentexplorer", "Media Browser"},
    {"com.apple.atve.androidtv.appletv", "Apple TV+"},
    {"com.google.android.apps.tv.launcherx", "Home"},
    {"com.google.android.tvlauncher", "Home"},
    {"com.google.android.katniss", "Google TV"},
    {"org.droidtv.settings", "Settings"},
    {"com.disney.disneyplus", "Disney+"},
    {"tv.mewatch", "mewatch"},
    {"com.spotify.tv.android", "Spotify"},
};

const char *const kSpeakerSounds[] = {
    "knock_2.mp3",        "cough_single.mp3", "throat_final2.mp3", "tongue_click.mp3",
    "custom_20to22.mp3",  "exhale_loud.mp3",  "exhale_soft.mp3",
};

nb::object import(const char *name) { return nb::module_::import_(name); }

nb::object str_value(const char *text) { return nb::str(text); }

// ---------------------------------------------------------------------------------------------
// Settings defined among the operations (step 9 of the body); the rest are set in body order.

struct Setting {
    const char *name;
    nb::object (*value)();
};

const Setting kVolumeMax{"VOLUME_MAX", [] { return nb::object(nb::int_(60)); }};
// The Core API through the Supervisor's internal name; the sound server on the LAN that the
// speaker fetches its sounds from (port 8888, files under "/sounds/").
const Setting kHomeAssistantSettings[] = {
    {"HA_BASE_URL", [] { return str_value("http://supervisor/core/api"); }},
    {"SOUND_SERVER_URL", [] { return str_value("http://192.168.1.50:8888"); }},
    {"SPEAKER_ENTITY", [] { return str_value("media_player.sound_pro_1264"); }},
};
const Setting kSpeakerSounds_{"SPEAKER_SOUNDS", [] {
                                  nb::list sounds;
                                  for (const char *s : kSpeakerSounds)
                                      sounds.append(s);
                                  return nb::object(sounds);
                              }};
const Setting kLoungeSettings[] = {
    {"LOUNGE_TOKENS_PATH", [] { return str_value("/share/.ha_cache/.lounge_tokens.json"); }},
    {"LOUNGE_DEVICE_NAME", [] { return str_value("Quorvin"); }},
    {"LOUNGE_PAIRING_URL",
     [] { return str_value("https://www.youtube.com/api/lounge/pairing/get_lounge_token_batch"); }},
    {"LOUNGE_BIND_URL", [] { return str_value("https://www.youtube.com/api/lounge/bc/bind"); }},
    {"DIAL_SSDP_ST", [] { return str_value("urn:dial-multiscreen-org:service:dial:1"); }},
    // Code pairing's endpoint is fixed; held here, private, so that tests can redirect it.
    {"_LOUNGE_GET_SCREEN_URL", [] { return str_value("https://www.youtube.com/api/lounge/pairing/get_screen"); }},
    {"_random", [] { return import("random"); }},
    {"_ET", [] { return import("xml.etree.ElementTree"); }},
};

// The API in definition order. A name that no subsystem defines yet is passed over; a setting
// stands where the body defines it.
struct IndexItem {
    const char *name;
    const Setting *setting = nullptr;
    size_t settings = 0;
};

const IndexItem kIndex[] = {
    {"_get_tv_ip"},
    {"_js_auth"},
    {"_js_base"},
    {"_adb_target"},
    {"_upnp_url"},
    {"js_get"},
    {"js_post"},
    {"js_key"},
    {"_upnp_request"},
    {nullptr, &kVolumeMax, 1},
    {"get_volume"},
    {"set_volume"},
    {"get_mute"},
    {"set_mute"},
    {"get_power_state"},
    {"get_audio_state"},
    {"discover_tv"},
    {"ambilight_toggle"},
    {"ambilight_glitch"},
    {"adb_connect"},
    {"adb_screenshot"},
    {"adb_get_current_app"},
    {"adb_launch_app"},
    {nullptr, kHomeAssistantSettings, std::size(kHomeAssistantSettings)},
    {"ha_api"},
    {"ha_get_device_states"},
    {"ha_switch_toggle"},
    {"ha_switch_flicker"},
    {"_ha_api_fast"},
    {"throttle_apply"},
    {"speaker_play_sound"},
    {nullptr, &kSpeakerSounds_, 1},
    {"throttle_remove"},
    {nullptr, kLoungeSettings, std::size(kLoungeSettings)},
    {"_lounge_load_tokens"},
    {"_lounge_save_tokens"},
    {"_ssdp_find_dial"},
    {"_dial_get_apps_url"},
    {"_dial_get_youtube_screen_id"},
    {"lounge_pair_via_dial"},
    {"lounge_pair_with_code"},
    {"lounge_get_token"},
    {"lounge_clear_token"},
    {"_lounge_parse_chunked"},
    {"LoungeSession"},
    {"LoungeAuthError"},
    {"LoungeSessionDead"},
    {"_lounge_check_dead"},
    {"LoungeKeeper"},
    {"lounge_keeper_start"},
    {"lounge_set_playlist_with_repair"},
};

// ---------------------------------------------------------------------------------------------

void import_host_libraries(nb::module_ &m) {
    // The names a Python module body would bind with its import statements; operations reach the
    // libraries through them when they run.
    import("concurrent.futures");
    m.attr("concurrent") = import("concurrent");
    for (const char *name : {"json", "logging", "os", "re", "socket", "ssl", "subprocess", "threading", "time"})
        m.attr(name) = import(name);
    import("urllib.request");
    m.attr("urllib") = import("urllib");
    import("requests.auth");
    m.attr("requests") = import("requests");
    m.attr("urllib3") = import("urllib3");
}

void define_settings(nb::module_ &m) {
    m.attr("TV_IP") = kDefaultTvIp;
    m.attr("JS_DEVICE_ID") = "b2f0f8e5f7d9";
    m.attr("JS_AUTH_KEY") = "";
    m.attr("UPNP_PORT") = 49153;
    m.attr("UPNP_SVC") = "urn:schemas-upnp-org:service:RenderingControl:1";
    m.attr("UPNP_ENVELOPE") = kEnvelope;
    m.attr("ADB_TARGET_PORT") = 5555;
    nb::dict apps;
    for (const auto &row : kAppNames)
        apps[row[0]] = row[1];
    m.attr("APP_NAMES") = apps;
}

// The last line that begins with "SUPERVISOR_TOKEN=" wins. Any error ends the reading silently;
// what was found before it stays.
void load_supervisor_token(nb::module_ &m) {
    m.attr("SUPERVISOR_TOKEN") = "";
    nb::object open = import("builtins").attr("open");
    nb::object file;
    try {
        file = open(kSupervisorEnvironment);
        for (nb::handle line : nb::iter(file)) {
            nb::object text = nb::borrow(line);
            if (nb::cast<bool>(text.attr("startswith")(kTokenPrefix)))
                m.attr("SUPERVISOR_TOKEN") = text.attr("strip")().attr("split")("=", 1)[1];
        }
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
    }
    if (file.is_valid()) {
        try {
            file.attr("close")();
        } catch (nb::python_error &e) {
            if (!host::is_exception(e))
                throw;
        }
    }
}

void define_index(nb::module_ &m) {
    std::map<std::string, const Entry *> entries;
    for (Entries table : {tvaddress_entries(), jointspace_entries(), upnp_entries(), adb_entries(),
                          homeassistant_entries(), throttle_entries(), lounge_entries()})
        for (const Entry &e : table)
            entries.emplace(e.name, &e);

    size_t placed = 0;
    for (const IndexItem &item : kIndex) {
        for (size_t i = 0; i < item.settings; ++i)
            m.attr(item.setting[i].name) = item.setting[i].value();
        if (!item.name)
            continue;
        auto found = entries.find(item.name);
        if (found == entries.end())
            continue;
        m.attr(item.name) = found->second->make(m);
        ++placed;
    }
    if (placed != entries.size())
        throw std::logic_error("a subsystem defines a name that is not in the module index");
}

}  // namespace

}  // namespace kovrel::module

NB_MODULE(kovrel, m) {
    using namespace kovrel::module;
    m.attr("__doc__") = kDoc;
    import_host_libraries(m);
    nb::object urllib3 = m.attr("urllib3");
    urllib3.attr("disable_warnings")(urllib3.attr("exceptions").attr("InsecureRequestWarning"));
    m.attr("log") = m.attr("logging").attr("getLogger")("kovrel_hub");
    define_settings(m);
    load_supervisor_token(m);
    m.attr("TV_IP_CACHE") = "/share/.ha_cache/.ha_wd_tv_ip";
    define_index(m);
}
