// Placeholder until the agent logic lands.
namespace korvend::core {}
