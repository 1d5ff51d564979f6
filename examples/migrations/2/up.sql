CREATE TABLE Plant_set_tags (
    id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT,
    UNIQUE (id, tag)
);
