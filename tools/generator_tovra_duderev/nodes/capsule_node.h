// A module node that owns a scene of its own; its outer ports stand for the
// Capsule In, Capsule MIDI In, Capsule Out and Capsule MIDI Out modules
// inside. UI thread only.
#pragma once

#include <QGraphicsScene>
#include <QPointer>

#include "module_node.h"

namespace duderev::nodes {

class CapsuleNode;

// The interior of a capsule; the root scene is a plain scene.
class CapsuleScene : public QGraphicsScene {
    Q_OBJECT
public:
    explicit CapsuleScene(CapsuleNode* owner);
    CapsuleNode* owner_capsule = nullptr;
};

class CapsuleNode : public ModuleNode {
    Q_OBJECT
public:
    CapsuleNode(const QString& name, std::optional<PortList> inlets = std::nullopt,
                std::optional<PortList> outlets = std::nullopt,
                std::optional<std::vector<ParamEntry>> params = std::nullopt,
                const catalogue::Blueprint* blueprint = nullptr);
    ~CapsuleNode() override;

    QString default_description;
    CapsuleScene* inner_scene = nullptr;

public slots:
    // Makes the outer ports match the inner I/O modules, top to bottom.
    void sync_ports();

private:
    // Returns true when the port list changed.
    bool sync_side(bool outputs);
};

}  // namespace duderev::nodes
