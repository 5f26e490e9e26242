/*
 * Keeps each status text as a whole file in the data directory: a save replaces the full content
 * and a read returns it unparsed, so the format is a matter between writer and reader.
 */
#include "status.h"

#include "files.h"
#include "paths.h"

Status save_last_backed_up(const QString& text)
{
    return save_generic(LAST_BACKED_UP_PATH(), text);
}
std::optional<QString> get_last_backed_up()
{
    return get_generic(LAST_BACKED_UP_PATH());
}
Status save_selected_files(const QString& text)
{
    return save_generic(SELECTED_FILES_PATH(), text);
}
std::optional<QString> get_selected_files()
{
    return get_generic(SELECTED_FILES_PATH());
}
Status save_current_status(const QString& text)
{
    return save_generic(CURRENT_STATUS_PATH(), text);
}
std::optional<QString> get_current_status()
{
    return get_generic(CURRENT_STATUS_PATH());
}
