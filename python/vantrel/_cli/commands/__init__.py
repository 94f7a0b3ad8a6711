"""The commands, a module each: its NAME, its parser (add_parser) and its
run(args), which returns the exit status."""
