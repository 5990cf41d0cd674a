# fish completion for quillop: commands, each command's options, and files.
set -l commands join list check split help
complete -c quillop -n "not __fish_seen_subcommand_from $commands" -f -a "$commands"
complete -c quillop -n "not __fish_seen_subcommand_from $commands" -s h -l help -d "show the help"
complete -c quillop -n "not __fish_seen_subcommand_from $commands" -s V -l version -d "show the version"
complete -c quillop -n "__fish_seen_subcommand_from help" -f -a "join list check split"

complete -c quillop -n "__fish_seen_subcommand_from join check split list" -s q -l quiet -d "print nothing on success"
complete -c quillop -n "__fish_seen_subcommand_from join check split list" -s h -l help -d "show the command's help"
complete -c quillop -n "__fish_seen_subcommand_from list" -s H -l human-readable -d "sizes in KiB, MiB or GiB"
complete -c quillop -n "__fish_seen_subcommand_from list check" -l json -d "one JSON document"
complete -c quillop -n "__fish_seen_subcommand_from split" -s d -l dir -r -a "(__fish_complete_directories)" -d "folder to write into"
complete -c quillop -n "__fish_seen_subcommand_from split" -s f -l force -d "replace existing files"
complete -c quillop -n "__fish_seen_subcommand_from join" -s f -l force -d "with --cue, replace a sheet Quillop did not write"
complete -c quillop -n "__fish_seen_subcommand_from split" -l no-check -d "skip the CRC check"
complete -c quillop -n "__fish_seen_subcommand_from join" -l no-notes -d "no notes, only warnings"
complete -c quillop -n "__fish_seen_subcommand_from join" -l no-warnings -d "no warnings"
complete -c quillop -n "__fish_seen_subcommand_from join" -l cue -d "also write DEST's CUE sheet"
complete -c quillop -n "__fish_seen_subcommand_from list" -l cue -d "print a CUE sheet"
