#include "shell_state.hpp"
#include "window_shell/paths.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ws {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<App::State*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The application has one window; links that want another one go nowhere.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // Pages never leave the application's origin: a dropped file or a stray link would
        // otherwise replace the UI (and its command access) with foreign content.
        if (uri == nullptr || !state->is_app_origin(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Without damage information the compositor redraws the whole view for every frame of an
// animation, however small: where GL is a software rasteriser (no GPU, a virtual display) one
// turning spinner then costs a third of a core and more, taken from the OCR engine. With it,
// only the spinner's square is drawn again. Older WebKit builds without the feature are left as
// they are.
void composite_damaged_areas_only(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") == 0) {
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
        }
    }
    webkit_feature_list_unref(features);
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto* state = static_cast<App::State*>(data);
    if (state->window != nullptr) gtk_widget_destroy(state->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* state = static_cast<App::State*>(data);
    state->window = nullptr;
    state->view = nullptr;
    gtk_main_quit();
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<App::State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* state = static_cast<App::State*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, state->ctx.config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(state->ctx.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), state);
}

gboolean drain_events(gpointer data) {
    auto* state = static_cast<App::State*>(data);
    std::deque<std::string> scripts;
    {
        std::lock_guard lock(state->events_mutex);
        scripts.swap(state->pending_scripts);
        state->drain_scheduled = false;
    }
    if (state->view == nullptr || !state->page_is_trusted()) return G_SOURCE_REMOVE;
    for (const auto& script : scripts)
        webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

} // namespace

bool App::State::is_app_origin(std::string_view uri) const {
    auto has_origin = [&](std::string_view origin) {
        return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() &&
                                 (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#'));
    };
    if (has_origin(app_origin)) return true;
    if (ctx.config.development && !ctx.config.dev_url.empty()) {
        std::string dev = ctx.config.dev_url;
        while (!dev.empty() && dev.back() == '/') dev.pop_back();
        if (has_origin(dev)) return true;
    }
    return false;
}

bool App::State::page_is_trusted() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_origin(uri);
}

void App::State::emit(std::string_view event, const std::string& payload_json) {
    // The payload travels as a JSON string that the page parses: the record keeps its key
    // order, and no payload text can ever run as script.
    using json = nlohmann::json;
    const auto replace = json::error_handler_t::replace;
    std::string script = "window.__vornelda_dispatch&&window.__vornelda_dispatch(" +
                         json(std::string(event)).dump(-1, ' ', false, replace) + ",JSON.parse(" +
                         json(payload_json).dump(-1, ' ', false, replace) + "));void 0";
    std::lock_guard lock(events_mutex);
    pending_scripts.push_back(std::move(script));
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add(drain_events, this);
    }
}

void App::State::create_window() {
    // The web view keeps its storage and cache in the application's own folders (by default
    // WebKit would use folders named after the program); what an earlier build stored under the
    // program's name moves along, so preferences kept in local storage survive.
    auto data_dir = data_dir_for(ctx.config.identifier);
    auto cache_dir = cache_dir_for(ctx.config.identifier);
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (data_dir && cache_dir) {
        // Only the folders named after this application's own executable: a renamed copy must
        // never sweep up some other program's folder.
        const char* program = g_get_prgname();
        if (program != nullptr && !ctx.package.package_name.empty() && ctx.package.package_name == program &&
            ctx.config.identifier != program) {
            move_folder_entries(data_dir->parent_path() / program, *data_dir);
            move_folder_entries(cache_dir->parent_path() / program, *cache_dir);
        }
        data_manager = webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                       "base-cache-directory", cache_dir->c_str(), nullptr);
    }
    web_context = data_manager != nullptr ? webkit_web_context_new_with_website_data_manager(data_manager)
                                          : webkit_web_context_new();
    if (data_manager != nullptr) g_object_unref(data_manager);
    register_app_protocol(this, web_context);
    if (ctx.config.development) {
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vornelda");
    }
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, ctx.config.development);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!ctx.config.window.accelerated_compositing) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    if (ctx.config.window.accelerated_compositing) composite_damaged_areas_only(settings);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);

    const WindowConfig& config = ctx.config.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    const WindowIcon& icon = ctx.window_icon;
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                      icon.width * 4);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
    gtk_widget_show_all(window);

    // The start page is the app's root document. Loading it as "/" lets the UI's router see
    // its root route (which leads to the workspace) rather than an unknown "/index.html".
    const std::string start_path = config.url == "index.html" ? std::string() : config.url;
    std::string start = ctx.config.development && !ctx.config.dev_url.empty()
                            ? ctx.config.dev_url
                            : app_origin + "/" + start_path;
    webkit_web_view_load_uri(view, start.c_str());
}

} // namespace ws
