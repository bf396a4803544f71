namespace korvend::daemon {}
