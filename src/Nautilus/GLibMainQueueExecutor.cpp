/*
 * Runs main-queue work on a GLib main context. Each item is boxed on the heap and handed to a new
 * idle or timeout source at default priority. That source runs the item once through runWork and
 * frees it through releaseWork when GLib destroys the source. The executor keeps one reference to
 * the context for its whole lifetime.
 */
#include "Nautilus/GLibMainQueueExecutor.h"

#include <algorithm>
#include <utility>

#include <glib.h>

#include "Platform/CallGuarded.h"

namespace corvane {
namespace {

// Returning G_SOURCE_REMOVE makes each item run once; GLib then destroys the source, which calls
// releaseWork.
gboolean runWork(gpointer data)
{
    // Main-thread work reports its own failures; one that escapes must not reach GLib.
    callGuarded("main queue: work item", [data] { (*static_cast<MainQueue::Work*>(data))(); });
    return G_SOURCE_REMOVE;
}

// Destroy notify of the source: it takes the boxed work back into a unique_ptr, so the work is
// deleted whether or not it ever ran.
void releaseWork(gpointer data)
{
    const std::unique_ptr<MainQueue::Work> work(static_cast<MainQueue::Work*>(data));
}

}  // namespace

void GLibMainQueueExecutor::ContextRelease::operator()(GMainContext* context) const
{
    g_main_context_unref(context);
}

GLibMainQueueExecutor::GLibMainQueueExecutor(GMainContext* context)
    : m_context(g_main_context_ref(context ? context : g_main_context_default()))
{
}

GLibMainQueueExecutor::~GLibMainQueueExecutor() = default;

void GLibMainQueueExecutor::post(MainQueue::Work work)
{
    attach(g_idle_source_new(), std::move(work));
}

void GLibMainQueueExecutor::postAfter(std::chrono::milliseconds delay, MainQueue::Work work)
{
    // Negative delays are clamped to zero, so a delay of -5 ms becomes a 0 ms timeout and is due
    // at once.
    attach(g_timeout_source_new(
               static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()))),
           std::move(work));
}

void GLibMainQueueExecutor::attach(GSource* source, MainQueue::Work work)
{
    // Boxed because GLib carries only a gpointer to the callback.
    auto owned = std::make_unique<MainQueue::Work>(std::move(work));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_static_name(source, "corvane main queue");
    // The source owns the work from here on and frees it with releaseWork().
    g_source_set_callback(source, runWork, owned.release(), releaseWork);
    g_source_attach(source, m_context.get());
    // The attached context keeps its own reference, so dropping this one leaves the source alive
    // until it fires or is removed.
    g_source_unref(source);
}

}  // namespace corvane
